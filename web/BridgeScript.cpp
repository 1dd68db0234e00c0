#include "web/BridgeScript.h"

namespace quorvel::web {

// The band height (52) matches the window's title band. Keys are posted in
// the order the handlers document; haptic and theme post nothing.
const char* const kBridgeScript = R"JS((() => {
  const post = (message) => window.webkit.messageHandlers.quorvel.postMessage(message);
  document.documentElement.dataset.shell = 'mac';

  const controls = 'button, a[href], input, select, textarea, label, summary, [role=button], ' +
    '[role=menuitem], [contenteditable], [tabindex], .overlay, [class*=backdrop]';
  // Inside the band every move is reported with where it was, so the shell
  // can tell a report about the pressed point from one left over from before.
  let over = false;
  window.addEventListener('pointermove', (event) => {
    const target = event.target;
    const inBand = event.clientY < 52;
    const now = inBand && target instanceof Element && target.closest(controls) !== null;
    if (now !== over || inBand) {
      over = now;
      post({ type: 'titlebar', over: now, x: event.clientX, y: event.clientY }).catch(() => {});
    }
  }, { capture: true, passive: true });

  window.quorvelNative = {
    platform: 'mac',
    saveImage: (png, name) => post({ type: 'save', png, name }),
    saveVideo: (mp4, name) => post({ type: 'saveVideo', mp4, name }),
    share: (url, title) => post({ type: 'share', url, title }),
    haptic: () => {},
    theme: () => {},
    ai: {
      availability: () => post({ type: 'ai', action: 'availability' }),
      generate: (instructions, turns, options) => post({
        type: 'ai', action: 'generate', instructions, turns,
        only: (options == null || options.only === undefined) ? null : options.only,
      }),
      models: () => post({ type: 'ai', action: 'models' }),
      download: () => post({ type: 'ai', action: 'download' }),
      pause: () => post({ type: 'ai', action: 'pause' }),
      remove: () => post({ type: 'ai', action: 'remove' }),
      choose: (model) => post({ type: 'ai', action: 'choose', model }),
      // Turning the system model on: a model file, a download, a model server.
      system: () => post({ type: 'ai', action: 'system' }),
      useModelFile: (path) => post({ type: 'ai', action: 'useModelFile', path }),
      chooseModelFile: () => post({ type: 'ai', action: 'chooseModelFile' }),
      useServer: (baseURL, model, apiKey) => post({
        type: 'ai', action: 'useServer', baseURL, model,
        ...(typeof apiKey === 'string' ? { apiKey } : {}),
      }),
      serverModels: (baseURL, apiKey) => post({
        type: 'ai', action: 'serverModels', baseURL,
        ...(typeof apiKey === 'string' ? { apiKey } : {}),
      }),
      installPlan: (model) => post({
        type: 'ai', action: 'installPlan', ...(typeof model === 'string' ? { model } : {}),
      }),
      installSystem: (model) => post({
        type: 'ai', action: 'installSystem', ...(typeof model === 'string' ? { model } : {}),
      }),
      pauseSystem: () => post({ type: 'ai', action: 'pauseSystem' }),
      cancelSystem: () => post({ type: 'ai', action: 'cancelSystem' }),
      discardSystem: () => post({ type: 'ai', action: 'discardSystem' }),
    },
    account: {
      request: (path, body) => post({
        type: 'account', action: 'request', path, body: body === undefined ? null : body,
      }),
      open: (url) => post({ type: 'account', action: 'open', url }),
    },
    imessage: {
      access: () => post({ type: 'imessage', action: 'access' }),
      openSettings: () => post({ type: 'imessage', action: 'openSettings' }),
      chats: () => post({ type: 'imessage', action: 'chats' }),
      chat: (id) => post({ type: 'imessage', action: 'chat', chat: id }),
      messages: (chat, since, limit) => post({
        type: 'imessage', action: 'messages', chat, since, limit,
      }),
      attachment: (message, index, size) => post({
        type: 'imessage', action: 'attachment', message, index, size,
      }),
      attachmentById: (attachment, size) => post({ type: 'imessage', action: 'attachment', attachment, size }),
      receipts: (guids) => post({ type: 'imessage', action: 'receipts', guids }),
    },
  };
})();
)JS";

}  // namespace quorvel::web
