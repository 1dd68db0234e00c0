// The renderer's public face: the live preview and the two exports draw from
// one layout of a Conversation (see ../model/schema.js).
//
// renderPreview(canvas, conversation, { scrollFromBottom = 0 }) -> void
//   Draws the phone screen (390 × 844 CSS pixels) at the canvas's device
//   pixel ratio, newest messages at the bottom. Cheap to call on every
//   keystroke: layout is cached per message.
// layoutSize(conversation, { scale = 3 }) -> { width, height }
//   The pixel size exportPng will produce.
// exportPng(conversation, { scale = 3, signal }) -> Promise<{ png: base64, width, height }>
//   The whole conversation as one tall screenshot.
// exportVideo(conversation, { onProgress(fraction), signal }) ->
//   Promise<{ mp4: base64, frames, seconds }>
//   1080 × 1920 at 30 fps, H.264, messages appearing one by one.

export function renderPreview() {
  throw new Error('The renderer is not built yet.');
}
export function layoutSize() {
  throw new Error('The renderer is not built yet.');
}
export async function exportPng() {
  throw new Error('The renderer is not built yet.');
}
export async function exportVideo() {
  throw new Error('The renderer is not built yet.');
}
