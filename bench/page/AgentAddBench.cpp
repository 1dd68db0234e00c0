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
#include <string>
#include <vector>

#include "bench/web/PageCall.h"
#include "tests/fixtures/ChatDb.h"
#include "web/MacWebView.h"
#include "web/MessagesHandler.h"

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using quorvel::bench::callPage;

// One agent method of the page, as the socket would call it.
Json agent(WebKitWebView* web, const std::string& method, const Json& params) {
  const std::string body = "return JSON.stringify(await window.quorvel.call(" +
                           Json(method).dump() + ", " + params.dump() + "));";
  Json value = Json::parse(callPage(web, body).value_or("null"), nullptr, false);
  if (value.is_discarded() || value.is_null()) {
    std::fprintf(stderr, "the page answered nothing usable to %s\n", method.c_str());
    std::exit(1);
  }
  return value;
}

void writeMessagesFolder(const std::string& home) {
  const std::string folder = home + "/Library/Messages";
  std::filesystem::create_directories(folder);
  quorvel::fixtures::ChatDb db(folder + "/chat.db");
  db.begin();
  const auto ada = db.addHandle("+15551234567");
  const auto chat = db.addChat(quorvel::fixtures::ChatSpec{
      "chat-long", std::string("Ada"), "+15551234567", "iMessage", {ada}});
  for (int i = 0; i < 2000; ++i) {
    quorvel::fixtures::MessageSpec m;
    m.guid = "m-" + std::to_string(i);
    m.text = (i % 2 ? "What time works best for you tomorrow? I am free after three. #"
                    : "ok, see you then #") +
             std::to_string(i);
    m.fromMe = i % 3 == 0;
    if (!m.fromMe) m.handle = ada;
    m.date = quorvel::fixtures::appleNanoseconds(1710000000000.0 + i * 45000.0);
    db.addMessage(chat, m);
  }
  db.commit();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double addMs(WebKitWebView* web, const std::string& id, int i) {
  const auto start = Clock::now();
  agent(web, "add",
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
  writeMessagesFolder(home);

  gtk_init();
  quorvel::web::registerMessagesHandler();
  quorvel::web::WebViewOptions options;
  // QUORVEL_BENCH_DIST: another build of the page, to compare one before a change.
  const char* dist = std::getenv("QUORVEL_BENCH_DIST");
  options.distRoot = dist ? dist : QUORVEL_BUNDLE_DIR "/Resources/dist";
  WebKitWebView* web = quorvel::web::makeWebView(options);  // persistent storage, no socket
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(web));
  gtk_window_present(GTK_WINDOW(window));
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = callPage(web, "return String(typeof window.quorvel?.call === 'function');") == "true";
    if (!ready) {
      const gint64 until = g_get_monotonic_time() + 50000;
      while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
    }
  }
  if (!ready) {
    std::fprintf(stderr, "the page did not start\n");
    return 1;
  }
  const bool persistent =
      callPage(web, "return String(!!window.indexedDB);") == std::optional<std::string>("true");

  const Json small = agent(web, "new", {"Short"});
  agent(web, "add", {small["id"], {{"side", "them"}, {"text", "Hello"}}});
  const Json imported = agent(web, "import", {"chat-long", 2000});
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
  const Json list = agent(web, "list", Json::array());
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
  gtk_window_destroy(GTK_WINDOW(window));
  std::filesystem::remove_all(home);
  return 0;
}
