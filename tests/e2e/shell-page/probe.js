// The end-to-end test page: exercises the bridge and the scheme from inside
// the page and reports everything through document.title, which the shell
// mirrors onto its window title, where the harness reads it. X window titles
// are cut at about 1000 bytes here, so the report is terse.

const report = {
  nonce: Math.random().toString(36).slice(2),
  firstScriptShell: window.firstScriptShell ?? null,
  platform: window.quorvelNative?.platform ?? null,
  commands: [],
  active: 0,
  clicks: 0,
  downs: 0,
  field: '',
  // [x, y, n] of the n-th pointer move, once the shell has taken what the
  // bridge posted for it (its titlebar `over` report)
  pointer: null,
};

function publish() { document.title = 'E2E ' + JSON.stringify(report); }

async function settle(promise) {
  try {
    const value = await promise;
    return 'V:' + (value === undefined ? '<undefined>' : JSON.stringify(value));
  } catch (error) {
    return 'E:' + String(error?.message ?? error);
  }
}

const raw = (message) => window.webkit.messageHandlers.quorvel.postMessage(message);

async function bridgeCases() {
  return {
    bareString: await settle(raw('hello')),
    emptyObject: await settle(raw({})),
    numberType: await settle(raw({ type: 5 })),
    capitalAi: await settle(raw({ type: 'AI', action: 'models' })),
    aiNoAction: await settle(raw({ type: 'ai' })),
    aiBadAction: await settle(raw({ type: 'ai', action: 'explode' })),
    titlebarBare: await settle(raw({ type: 'titlebar' })),
    titlebarOver: await settle(raw({ type: 'titlebar', over: true })),
    titlebarOff: await settle(window.webkit.messageHandlers.quorvel.postMessage({ type: 'titlebar', over: false })),
    haptic: String(window.quorvelNative.haptic()),
    theme: String(window.quorvelNative.theme()),
  };
}

async function fetchCase(path) {
  try {
    const response = await fetch(path);
    const headers = [...response.headers.keys()].sort().join(',');
    const body = new Uint8Array(await response.arrayBuffer());
    return [response.status, headers, response.headers.get('content-type'),
            response.headers.get('content-length'), body.length].join('|');
  } catch (error) {
    return 'failed:' + String(error?.message ?? error);
  }
}

async function schemeCases() {
  return {
    script: await fetchCase('quorvel://app/probe.js'),
    climbOut: await fetchCase('quorvel://app/%2e%2e/info.json'),
    directory: await fetchCase('quorvel://app/nested'),
    missing: await fetchCase('quorvel://app/missing.html'),
    nested: await fetchCase('quorvel://app/nested/data.json'),
  };
}

function render() {
  const root = document.getElementById('root');
  const header = document.createElement('header');
  const button = document.createElement('button');
  button.textContent = 'Band button';
  button.addEventListener('click', () => { report.clicks += 1; publish(); });
  document.addEventListener('pointerdown', () => { report.downs += 1; publish(); });
  const input = document.createElement('input');
  input.id = 'field';
  input.placeholder = 'focused field';
  // What the field holds, so a test can wait until its typing has arrived.
  input.addEventListener('input', () => { report.field = input.value; publish(); });
  header.append(button, input);
  const pre = document.createElement('pre');
  pre.id = 'out';
  root.append(header, pre);
  input.focus();
}

window.addEventListener('quorvel:command', (event) => {
  report.commands.push([event.detail, document.activeElement?.id ?? '',
                        document.getElementById('field')?.value ?? '']);
  publish();
});
window.addEventListener('quorvel:active', () => { report.active += 1; publish(); });

// The bridge script posts `over` from its own pointermove listener, which runs
// first (capture phase). Messages are handled in the order they are posted,
// so once the answer to this later message is back, the shell has the report.
let moves = 0;
window.addEventListener('pointermove', async (event) => {
  const move = [Math.round(event.clientX), Math.round(event.clientY), ++moves];
  await settle(raw({ type: 'e2e-after-move' }));
  if (move[2] === moves) { report.pointer = move; publish(); }
});

// A small PNG drawn in the page, as base64 (what an export hands over).
function drawnPng() {
  const canvas = document.createElement('canvas');
  canvas.width = 30;
  canvas.height = 20;
  const context = canvas.getContext('2d');
  context.fillStyle = '#0a84ff';
  context.fillRect(0, 0, 30, 20);
  const url = canvas.toDataURL('image/png');
  return url.slice(url.indexOf(',') + 1);
}

window.quorvel = {
  async call(method, params) {
    switch (method) {
      case 'status': return report;
      // Saving and sharing from the page, as an editor would; the answer is
      // the settled reply.
      case 'save': return settle(window.quorvelNative.saveImage(params[0], params[1]));
      case 'share': return settle(window.quorvelNative.share(params[0], 'A chat'));
      case 'render': return { png: drawnPng(), width: 30, height: 20 };
      case 'refusals': return {
        save: await settle(raw({ type: 'save', png: 'data:image/png;base64,AAAA' })),
        video: await settle(raw({ type: 'saveVideo', mp4: 'AAAA\n' })),
        share: await settle(raw({ type: 'share', url: 'http://example.org/' })),
      };
      default: return null;
    }
  },
};

render();
report.bridge = await bridgeCases();
report.scheme = await schemeCases();
// A scripted navigation to an outside address is refused: the page stays.
try { window.location.href = 'http://127.0.0.1:9/elsewhere'; } catch (e) { /* refused */ }
await new Promise((resolve) => setTimeout(resolve, 300));
report.stayed = location.href;
document.getElementById('out').textContent = JSON.stringify(report, null, 1);
publish();
