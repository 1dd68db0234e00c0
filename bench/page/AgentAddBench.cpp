// The agent's "add" in the real page (the bundle's dist) inside a web view
// made as the application makes it, with the application's persistent
// website storage (IndexedDB on disk): the time from the page call to its
// answer, which includes writing the change, for
//   ours    an add to a 2,000-message conversation (imported through the real
//           Messages bridge from a generated chat)
//   anchor  an add to a 1-message conversation
// alternating, RUNS of each (default 40), medians; goal ours <= 1.1 x anchor.
// Needs a display (run under xvfb-run).
//
//   agent_add_bench [--runs N]      (QUORVEL_BENCH_DIST=DIR: another build of the page)
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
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
using Clock = std::chrono::steady_clock;

namespace {

using quorvel::bench::agentCall;
using quorvel::bench::callPage;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double addMs(WebKitWebView* web, const std::string& id, int i) {
  const auto start = Clock::now();
  agentCall(web, "add",
            {id, {{"side", i % 2 ? "me" : "them"}, {"text", "Message " + std::to_string(i)}}});
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(5, std::atoi(argv[++i]));
  char pattern[] = "/tmp/quorvel-add-bench-XXXXXX";
  const std::string home = mkdtemp(pattern);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  std::filesystem::create_directories(home + "/cache");
  quorvel::bench::writeLongChat(
      home, {"ok, see you then", "What time works best for you tomorrow? I am free after three."});

  gtk_init();
  quorvel::web::registerMessagesHandler();
  quorvel::web::WebViewOptions options;
  // QUORVEL_BENCH_DIST: another build of the page, to compare one before a change.
  const char* dist = std::getenv("QUORVEL_BENCH_DIST");
  options.distRoot = dist ? dist : QUORVEL_BUNDLE_DIR "/Resources/dist";
  // Persistent storage, no socket.
  const auto page = quorvel::bench::openPage(options, 1000, 800);
  WebKitWebView* web = page.web;
  const bool persistent =
      callPage(web, "return String(!!window.indexedDB);") == std::optional<std::string>("true");

  const Json small = agentCall(web, "new", {"Short"});
  agentCall(web, "add", {small["id"], {{"side", "them"}, {"text", "Hello"}}});
  const Json imported = agentCall(web, "import", {"chat-long", 2000});
  const std::string large = imported["conversation"].get<std::string>();
  const std::string shortId = small["id"].get<std::string>();
  // Warm both paths, then alternate. Each add grows its conversation by one,
  // so the short one stays short next to the long one.
  addMs(web, shortId, 0);
  addMs(web, large, 0);
  std::vector<double> ours, anchor;
  for (int i = 1; i <= runs; ++i) {
    anchor.push_back(addMs(web, shortId, i));
    ours.push_back(addMs(web, large, i));
  }
  const Json list = agentCall(web, "list", Json::array());
  int largeCount = 0, smallCount = 0;
  for (const auto& row : list) {
    if (row["id"] == large) largeCount = row["count"];
    if (row["id"] == shortId) smallCount = row["count"];
  }
  const double o = median(ours), a = median(anchor);
  std::printf("\"add\" through the page, IndexedDB %s, median of %d\n",
              persistent ? "on disk" : "NOT available", runs);
  std::printf("  ours:   an add to a %d-message conversation   %7.2f ms\n", largeCount - runs / 2,
              o);
  std::printf("  anchor: an add to a %d-message conversation    %7.2f ms\n", 1 + runs / 2, a);
  std::printf("  ratio %.3f, goal <= 1.10: %s   (now %d and %d messages)\n", o / a,
              o / a <= 1.10 ? "met" : "NOT met", largeCount, smallCount);
  gtk_window_destroy(GTK_WINDOW(page.window));
  // The figures are out before the clean-up, which races the web process
  // still writing its shader cache there: what it leaves is a temporary folder.
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
