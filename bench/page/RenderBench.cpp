// Export figures, in the real page (the bundle's dist) inside a web view made
// as the application makes it, against bare anchors in the same run:
//  - PNG of a 200-message conversation at 3× through the page's "render"
//    method (layout, drawing, compression, base64) against a bare
//    canvas.toBlob (and base64) of a canvas of the same size;
//  - video encoding time per second of video at 1080 × 1920 through the
//    page's "video" method (drawing, H.264, sound, muxing, base64) against
//    the same video without sound and a bare VideoEncoder fed blank canvas
//    frames of that size.
// Needs a display (run under xvfb-run).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bench/page/PageBench.h"

using Json = nlohmann::json;

namespace {

using quorvel::bench::callPage;

// A missing answer is replaced by the text "null", so silence, a JSON null and text that does not
// parse all meet in the one test below. Parsing with exceptions off gives a discarded value
// instead of throwing. All three end the process with status 1, so callers can index the result
// without checking that it arrived.
Json pageJson(WebKitWebView* web, const std::string& body) {
  auto text = callPage(web, body);
  Json value = Json::parse(text.value_or("null"), nullptr, false);
  if (value.is_discarded() || value.is_null()) {
    std::fprintf(stderr, "the page answered nothing usable\n");
    std::exit(1);
  }
  return value;
}

// Helpers in the page: a conversation made through the agent methods, a
// median, base64 of a blob as the exports make it.
const char* kSetup = R"JS(
window.bench = {
  async conversation(title, messages) {
    const q = window.quorvel;
    const { id } = await q.call('new', [title]);
    for (const [side, text] of messages) await q.call('add', [id, { side, text }]);
    return id;
  },
  median(list) { const s = [...list].sort((a, b) => a - b); return s[s.length >> 1]; },
  base64(blob) {
    return new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result.slice(r.result.indexOf(',') + 1));
      r.readAsDataURL(blob);
    });
  },
};
return 'ok';
)JS";

// The first render is not timed; the median of the five that follow is the third of the sorted
// times. The bare canvas takes its size from the last answer, so both sides encode as many pixels.
// Its rows start at 400 and step by 130 while y stays under height - 300: a height of 1000 gives
// rows at 400, 530 and 660. Drawing them lies outside the bare timings, which cover toBlob and
// base64. Shrinking the canvas to 0 by 0 lets its pixels go before the video script runs.
const char* kPng = R"JS(
const texts = ['ok', 'Sounds good to me, see you then',
  'What time works best for you tomorrow? I am free after three but not before.', 'haha', 'Yes 👍'];
const messages = Array.from({ length: 200 }, (_, i) => [i % 3 ? 'them' : 'me', texts[i % 5]]);
const id = await bench.conversation('Bench', messages);
const q = window.quorvel;
let size = await q.call('render', [id]); // warm-up: fonts, workers
const ours = [];
for (let i = 0; i < 5; i++) {
  const t = performance.now();
  size = await q.call('render', [id]);
  ours.push(performance.now() - t);
}
// The anchor: the canvas's own encoder on a canvas of the same size holding
// similar content (bubbles and a line of text each).
const canvas = document.createElement('canvas');
canvas.width = size.width;
canvas.height = size.height;
const ctx = canvas.getContext('2d');
ctx.fillStyle = '#fff';
ctx.fillRect(0, 0, canvas.width, canvas.height);
ctx.font = '51px Inter';
for (let y = 400, i = 0; y < canvas.height - 300; y += 130, i++) {
  ctx.fillStyle = i % 3 ? '#E9E9EB' : '#0B84FE';
  const x = i % 3 ? 48 : 400;
  ctx.fillRect(x, y, 720, 108);
  ctx.fillStyle = i % 3 ? '#000' : '#fff';
  ctx.fillText(texts[i % 5].slice(0, 24), x + 36, y + 72);
}
const bare = [];
for (let i = 0; i < 3; i++) {
  const t = performance.now();
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
  await bench.base64(blob);
  bare.push(performance.now() - t);
}
canvas.width = canvas.height = 0;
return JSON.stringify({ width: size.width, height: size.height, ours: bench.median(ours), bare: bench.median(bare) });
)JS";

// The anchor takes its frame count from the last export with sound. Timestamps are in
// microseconds: frame 1 is at 33333 and frame 30 at 1000000; a key frame comes every 60 frames, or
// two seconds. Each frame is closed once handed over, to release its pixels, and the loop waits
// while more than 8 are queued, so pending frames do not pile up. Encoding is asynchronous, so the
// clock is read only after flush. The byte count is estimated from the base64 length, 4 characters
// for 3 bytes, padding included.
const char* kVideo = R"JS(
const q = window.quorvel;
const messages = [['them', 'Hi!'], ['me', 'Hello there'], ['them', 'How are you?'],
  ['me', 'Great, thanks'], ['them', 'Lunch?'], ['me', 'Sure, at noon']];
const id = await bench.conversation('Lunch', messages);
let t = performance.now();
const first = await q.call('video', [id]);
const firstMs = performance.now() - t;
// With sound (the default) and without, alternating, so both see the same
// machine load; medians of three.
const withSound = [];
const silent = [];
let again;
for (let i = 0; i < 3; i++) {
  t = performance.now();
  again = await q.call('video', [id]);
  withSound.push(performance.now() - t);
  t = performance.now();
  await q.call('video', [id, { sound: false }]);
  silent.push(performance.now() - t);
}
const oursMs = bench.median(withSound);
const silentMs = bench.median(silent);

// The anchor: the same number of blank frames from a canvas, same size and
// codec, encoded and nothing else.
document.createElement('video').canPlayType('video/mp4');
const canvas = document.createElement('canvas');
canvas.width = 1080;
canvas.height = 1920;
const ctx = canvas.getContext('2d', { alpha: false });
ctx.fillStyle = '#fff';
ctx.fillRect(0, 0, 1080, 1920);
let failure = null;
const encoder = new VideoEncoder({ output: () => {}, error: (e) => { failure = String(e); } });
encoder.configure({ codec: 'avc1.640028', width: 1080, height: 1920, framerate: 30, bitrate: 6000000,
  avc: { format: 'avc' }, latencyMode: 'quality' });
t = performance.now();
for (let i = 0; i < again.frames; i++) {
  const frame = new VideoFrame(canvas, { timestamp: Math.round(i * 1e6 / 30), duration: Math.round(1e6 / 30) });
  encoder.encode(frame, { keyFrame: i % 60 === 0 });
  frame.close();
  while (encoder.encodeQueueSize > 8) await new Promise((r) => encoder.addEventListener('dequeue', r, { once: true }));
}
await encoder.flush();
const bareMs = performance.now() - t;
encoder.close();
return JSON.stringify({ frames: again.frames, seconds: again.seconds, firstMs, oursMs, silentMs, bareMs, failure,
  sound: again.sound, bytes: Math.round(again.mp4.length * 3 / 4) });
)JS";

}  // namespace

// Both measurements run in one page, one after the other: pageJson returns only with a script's
// answer, so the video export does not compete with the PNG export.
int main() {
  gtk_init();
  quorvel::web::WebViewOptions options;
  options.distRoot = QUORVEL_BUNDLE_DIR "/Resources/dist";
  options.launchCheck = true;  // ephemeral storage, no agent socket
  // The page installs window.quorvel once its storage is open.
  WebKitWebView* web = quorvel::bench::openPage(options, 900, 700).web;
  // Must come before the other scripts, which call bench.conversation and bench.median. kSetup
  // returns the bare word ok, which is not JSON and would end the run in pageJson; the wrapper
  // awaits it and stringifies the result into a quoted "ok" that parses.
  pageJson(web, std::string("return JSON.stringify(await (async () => {") + kSetup + "})());");

  Json png = pageJson(web, kPng);
  std::printf("PNG export, 200 messages at 3x (%d x %d), median\n", png["width"].get<int>(),
              png["height"].get<int>());
  std::printf("  ours (render: layout, draw, encode, base64): %7.0f ms   (goal < 1000 ms)\n",
              png["ours"].get<double>());
  std::printf("  bare canvas.toBlob + base64, same size:       %7.0f ms\n",
              png["bare"].get<double>());
  std::printf("  ratio ours/bare: %.2f\n", png["ours"].get<double>() / png["bare"].get<double>());

  Json video = pageJson(web, kVideo);
  // The length of the video, not of the encoding. The figures below divide by it: 3000 ms spent on
  // a 6 s video prints as 3000 / 1000 / 6 = 0.500.
  const double seconds = video["seconds"].get<double>();
  std::printf("Video, 6 messages: %d frames, %.2f s of 1080 x 1920 at 30 fps, %.0f KB\n",
              video["frames"].get<int>(), seconds, video["bytes"].get<double>() / 1024);
  std::printf(
      "  ours with sound (%s; draw, encode, mux, base64): %6.3f s per second of video (goal <= 0.5)\n",
      video["sound"].is_string() ? video["sound"].get<std::string>().c_str() : "none",
      video["oursMs"].get<double>() / 1000 / seconds);
  std::printf("  the same video without sound:             %6.3f s per second of video\n",
              video["silentMs"].get<double>() / 1000 / seconds);
  // Both medians are for the same conversation, so the raw times are divided without going through
  // seconds.
  std::printf("  ratio with/without sound: %.2f (goal <= 1.15)\n",
              video["oursMs"].get<double>() / video["silentMs"].get<double>());
  // A single sample, not a median, and not part of the figure with sound above.
  std::printf("    first export of the run (encoder start-up): %6.3f s per second\n",
              video["firstMs"].get<double>() / 1000 / seconds);
  std::printf("  bare VideoEncoder, blank canvas frames:   %6.3f s per second of video\n",
              video["bareMs"].get<double>() / 1000 / seconds);
  std::printf("  ratio ours/bare: %.2f\n",
              video["oursMs"].get<double>() / video["bareMs"].get<double>());
  // The script sends failure as null unless the encoder's error callback ran, hence the test for a
  // string.
  if (video.contains("failure") && video["failure"].is_string())
    std::printf("  bare encoder failed: %s\n", video["failure"].get<std::string>().c_str());
  // The goals are printed for the reader and not tested here: a run that misses them still returns
  // 0.
  return 0;
}
