// The editor's two waits, in the real page (the bundle's dist) inside a web
// view made as the application makes it, with the real Messages bridge over a
// generated Messages folder of one 2,000-message chat:
//  - import: from the page's import call to the preview drawn (read, map,
//    store, open, draw), against the bare bridge read of the same page
//    (quorvelNative.imessage.messages, nothing done with it);
//  - typing: real key presses (xdotool) into the last message of the opened
//    2,000-message conversation, from each input event to the preview
//    redrawn, against the start of the next frame after the same events, and
//    against the same typing in a one-message conversation.
// The page measures on its own clock through its "bench" method. Needs a
// display (run under xvfb-run) and xdotool.
//
//   editor_bench [--runs N] [--keys N]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/page/LongChat.h"
#include "bench/page/PageBench.h"
#include "web/MessagesHandler.h"

using Json = nlohmann::json;

namespace {

constexpr const char* kTitle = "quorvel-editor-bench";

using quorvel::bench::agentCall;
using quorvel::bench::pump;

// Runs a program to its end while the main loop keeps turning (the web view
// answers key events through it).
bool runPumping(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                     &pid, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), error->message);
    g_error_free(error);
    return false;
  }
  struct Done {
    bool done = false;
    int status = 0;
  } done;
  g_child_watch_add(
      pid,
      [](GPid p, gint status, gpointer data) {
        auto* d = static_cast<Done*>(data);
        d->done = true;
        d->status = status;
        g_spawn_close_pid(p);
      },
      &done);
  while (!done.done) g_main_context_iteration(nullptr, TRUE);
  return g_spawn_check_wait_status(done.status, nullptr);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

std::vector<double> numbers(const Json& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(v.get<double>());
  return out;
}

struct Typing {
  std::vector<double> ours, frame, render, draw;
  int keys = 0;
};

Typing typeInto(WebKitWebView* web, const std::string& window, int keys) {
  agentCall(web, "frame", Json::array());
  agentCall(web, "bench", {"keys", "start"});
  std::string text;
  for (int i = 0; i < keys; ++i) text += static_cast<char>('a' + i % 26);
  runPumping({"xdotool", "windowfocus", "--sync", window});
  runPumping({"xdotool", "type", "--delay", "60", text});
  pump(300);  // the last keystrokes' frames
  Json result = agentCall(web, "bench", {"keys", "stop"});
  return {numbers(result["ours"]), numbers(result["frame"]), numbers(result["render"]),
          numbers(result["draw"]), result["keys"].get<int>()};
}

void report(const char* name, const std::vector<double>& values, int keys) {
  std::printf("  %-50s p50 %6.1f ms   p95 %6.1f ms   (%zu of %d keys)\n", name,
              percentile(values, 0.5), percentile(values, 0.95), values.size(), keys);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, keys = 120;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--keys") == 0)
      keys = std::max(10, std::atoi(argv[++i]));
  }
  char pattern[] = "/tmp/quorvel-editor-bench-XXXXXX";
  const std::string home = mkdtemp(pattern);
  setenv("HOME", home.c_str(), 1);
  quorvel::bench::writeLongChat(
      home, {"ok", "Sounds good to me, see you then",
             "What time works best for you tomorrow? I am free after three.", "haha",
             "Did you see the game last night? Unbelievable ending, I still can't "
             "believe it went to overtime like that"});

  gtk_init();
  quorvel::web::registerMessagesHandler();
  quorvel::web::WebViewOptions options;
  options.distRoot = QUORVEL_BUNDLE_DIR "/Resources/dist";
  options.launchCheck = true;  // ephemeral storage, no agent socket
  WebKitWebView* web = quorvel::bench::openPage(options, 1280, 900, kTitle).web;

  std::string windowId;
  for (int i = 0; i < 100 && windowId.empty(); ++i) {
    gchar* out = nullptr;
    g_spawn_command_line_sync((std::string("xdotool search --name ^") + kTitle + "$").c_str(), &out,
                              nullptr, nullptr, nullptr);
    if (out && *out) windowId = std::string(out, std::strcspn(out, "\n"));
    g_free(out);
    if (windowId.empty()) pump(50);
  }
  if (windowId.empty()) {
    std::fprintf(stderr, "the bench window is not on the display\n");
    return 1;
  }
  runPumping({"xdotool", "windowfocus", "--sync", windowId});

  // Import: one warm-up of each, then alternating runs.
  agentCall(web, "bench", {"bridge", "chat-long"});
  agentCall(web, "bench", {"import", "chat-long"});
  std::vector<double> ours, bare;
  int messages = 0;
  for (int i = 0; i < runs; ++i) {
    Json b = agentCall(web, "bench", {"bridge", "chat-long"});
    bare.push_back(b["ms"].get<double>());
    Json o = agentCall(web, "bench", {"import", "chat-long"});
    ours.push_back(o["ms"].get<double>());
    messages = o["messages"].get<int>();
  }
  const double oursMs = percentile(ours, 0.5), bareMs = percentile(bare, 0.5);
  std::printf("Import a %d-message chat, median of %d\n", messages, runs);
  std::printf("  ours (import call to preview drawn):          %7.1f ms   (goal < 1000 ms)\n",
              oursMs);
  std::printf("  bare bridge read of the same page:            %7.1f ms\n", bareMs);
  std::printf("  ratio ours/bare: %.2f\n", oursMs / bareMs);

  // Typing: the last import is open; then a one-message conversation.
  Typing large = typeInto(web, windowId, keys);
  Json small = agentCall(web, "new", {"Short"});
  agentCall(web, "add", {small["id"], {{"side", "them"}, {"text", "Hello"}}});
  agentCall(web, "open", Json::array({small["id"]}));
  Typing tiny = typeInto(web, windowId, keys);

  std::printf("Typing, keystroke to preview redrawn (xdotool, 60 ms between keys)\n");
  report("ours, 2,000-message conversation:", large.ours, large.keys);
  std::printf("    goal: p95 < 16 ms\n");
  report("anchor: the next frame's start after the same keys:", large.frame, large.keys);
  report("anchor: ours in a 1-message conversation:", tiny.ours, tiny.keys);
  std::printf("  ratio p95 ours/next frame: %.2f   ours/1-message: %.2f\n",
              percentile(large.ours, 0.95) / std::max(0.01, percentile(large.frame, 0.95)),
              percentile(large.ours, 0.95) / std::max(0.01, percentile(tiny.ours, 0.95)));
  std::printf("Typing, the main thread's own time per keystroke\n");
  report("editor: handle and re-render, 2,000 messages:", large.render, large.keys);
  report("anchor: the same, 1 message:", tiny.render, tiny.keys);
  report("preview: the renderer's draw, 2,000 messages:", large.draw, large.keys);
  report("anchor: the same, 1 message:", tiny.draw, tiny.keys);
  std::printf("  ratio p95 2,000/1: editor %.2f   draw %.2f\n",
              percentile(large.render, 0.95) / std::max(0.01, percentile(tiny.render, 0.95)),
              percentile(large.draw, 0.95) / std::max(0.01, percentile(tiny.draw, 0.95)));
  // The figures are out before the clean-up, which races the web process
  // still writing its shader cache there: what it leaves is a temporary folder.
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
