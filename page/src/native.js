// The shell's services as the page uses them. In a plain browser there is no
// window.quorvelNative: every call then fails with one clear sentence and the
// controls that need it are disabled.

export const NO_SHELL = 'This needs the Quorvel app.';

export function native() {
  return globalThis.window?.quorvelNative ?? null;
}

export function hasShell() {
  return native() !== null;
}

function need(part) {
  const n = native();
  const service = part ? n?.[part] : n;
  if (!service) throw new Error(NO_SHELL);
  return service;
}

// The shell rejects Messages reads without permission with the bare word
// "noAccess"; people and agents get a sentence with it.
export function explained(error) {
  const message = String(error?.message ?? error);
  if (message === 'noAccess') {
    return new Error('noAccess: Quorvel can\u2019t read ~/Library/Messages/chat.db. ' +
      'Put a copy of a Mac\u2019s Messages folder there.');
  }
  return error instanceof Error ? error : new Error(message);
}

async function messages(call) {
  try { return await call(need('imessage')); } catch (error) { throw explained(error); }
}

export const imessage = {
  access: () => messages((m) => m.access()),
  openSettings: () => messages((m) => m.openSettings()),
  chats: () => messages((m) => m.chats()),
  chat: (id) => messages((m) => m.chat(id)),
  page: (chat, since, limit) => messages((m) => m.messages(chat, since, limit)),
  attachment: (guid, index, size) => messages((m) => m.attachment(guid, index, size)),
  receipts: (guids) => messages((m) => m.receipts(guids)),
};

const AVAILABILITY = ['available', 'downloading', 'downloadable', 'off', 'unavailable'];

// The availability word, or "unavailable" when the shell cannot answer
// (a plain browser, or a shell without reply models yet).
export async function availability() {
  const ai = native()?.ai;
  if (!ai) return 'unavailable';
  try {
    const word = await ai.availability();
    return AVAILABILITY.includes(word) ? word : 'unavailable';
  } catch {
    return 'unavailable';
  }
}

export const ai = {
  models: () => need('ai').models(),
  choose: (model) => need('ai').choose(model),
  remove: () => need('ai').remove(),
  download: () => need('ai').download(),
  pause: () => need('ai').pause(),
  system: () => need('ai').system(),
  useModelFile: (path) => need('ai').useModelFile(path),
  chooseModelFile: () => need('ai').chooseModelFile(),
  useServer: (baseURL, model, apiKey) => need('ai').useServer(baseURL, model, apiKey),
  serverModels: (baseURL, apiKey) => need('ai').serverModels(baseURL, apiKey),
  installPlan: (model) => need('ai').installPlan(model),
  installSystem: (model) => need('ai').installSystem(model),
  pauseSystem: () => need('ai').pauseSystem(),
  cancelSystem: () => need('ai').cancelSystem(),
  discardSystem: () => need('ai').discardSystem(),
  generate: (instructions, turns, only) =>
    need('ai').generate(instructions, turns, only === undefined || only === null ? undefined : { only }),
};

export function saveImage(png, name) { return need().saveImage(png, name); }
export function saveVideo(mp4, name) { return need().saveVideo(mp4, name); }
