// The "imessage" bridge against the library call alone, on the large
// generated database of the reader benchmark (300 chats, 1,000,000 messages).
//
// Bridge side: the message built as a JavaScriptCore value and walked into a
// JSON tree, the real MessagesHandler on a real GLib main loop (worker thread,
// records to JSON text and back, post to the main loop), and on the main
// thread the conversion of the reply into a JavaScriptCore value, as the
// shell's reply handler does. Timed from posting to that value. What WebKit
// then does to hand the value to the web process is not included.
// Library side: the same reads on the calling thread: the reader, readChats
// with the address book applied, or readMessages with limit 2000. And the
// chat list's anchor: readChats(200) alone, no names; the bridge's "chats"
// with names should cost at most 1.1 times that.
//
// While the bridge requests run, a 1 ms GLib timer on the main loop measures
// its own lateness: the longest stall a window would see.
//
//   messages_bridge_bench [DB] [--runs N]
#include <glib.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "messages/AddressBook.h"
#include "messages/ContactNames.h"
#include "messages/MessagesReader.h"
#include "tests/fixtures/BenchmarkChatDb.h"
#include "web/JscJson.h"
#include "web/MessagesHandler.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millisecondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct NoContext : web::BridgeContext {
  void setOverControl(bool) override {}
  void* nativeWebView() override { return nullptr; }
};

// The main loop's lateness: a 1 ms timer notes how much later than due each
// tick came.
struct StallMeter {
  Clock::time_point last = Clock::now();
  double longestMs = 0;
  bool measuring = false;
  guint source = 0;

  void start() { source = g_timeout_add(1, &StallMeter::tick, this); }
  void stop() { g_source_remove(source); }
  static gboolean tick(gpointer data) {
    auto* self = static_cast<StallMeter*>(data);
    const auto now = Clock::now();
    const double late = std::chrono::duration<double, std::milli>(now - self->last).count() - 1.0;
    if (self->measuring) self->longestMs = std::max(self->longestMs, late);
    self->last = now;
    return G_SOURCE_CONTINUE;
  }
};

// One vCard per second handle of the generator's handle list, so that chats
// get names applied.
std::string writeContacts(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/people.vcf");
  for (int i = 0; i < 600; i += 2) {
    out << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person " << i << "\r\nN:" << i << ";Person;;;\r\n";
    if (i % 4 == 3)
      out << "EMAIL:friend" << i << "@example.org\r\n";
    else
      out << "TEL:+1 555 " << (1000000 + i) << "\r\n";
    out << "END:VCARD\r\n";
  }
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = std::string(QUORVEL_BENCH_DATA_DIR) + "/chat-bench-v2.db";
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::max(3, std::atoi(argv[++i]));
    else
      path = arg;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!std::filesystem::exists(path)) {
    std::cout << "generating " << path << " ..." << std::flush;
    fixtures::writeBenchmarkChatDb(path + ".part");
    std::filesystem::rename(path + ".part", path);
    std::cout << " done\n";
  }
  const auto facts = fixtures::benchmarkChatDbFacts(path);

  char folderTemplate[] = "/tmp/quorvel-bridge-bench-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) return 1;
  const std::string tmp = folderTemplate;
  const messages::AddressBookSources contacts{writeContacts(tmp + "/Contacts"), false, 1000ms};

  web::MessagesHandler::Options options;
  options.databasePath = path;
  options.contacts = contacts;
  const web::MessagesHandler handler(options);
  NoContext bridgeContext;
  JSCContext* js = jsc_context_new();

  // The library call; its result is kept (outside the timed part) so that
  // the encoding the bridge adds can be timed apart.
  std::vector<messages::ImportChat> lastChats;
  messages::MessagesPage lastPage;
  auto library = [&](const std::string& action) {
    if (action == "chats") {
      auto chats = messages::MessagesReader(path).readChats(200);
      const auto names = messages::loadContactNames(contacts);
      for (auto& chat : chats) chat = names.applyNames(std::move(chat));
      lastChats = std::move(chats);
      return lastChats.size();
    }
    lastPage = messages::MessagesReader(path).readMessages(facts.largestChat, std::nullopt, 2000);
    return lastPage.messages.size();
  };
  // What the bridge adds to a result besides the thread and the posting: the
  // records to JSON text and back, and the reply as a JavaScriptCore value.
  auto encoding = [&](const std::string& action) {
    const core::Json encoded =
        action == "chats" ? messages::toJson(lastChats) : messages::toJson(lastPage);
    const core::Json tree = core::Json::parse(messages::jsonText(encoded));
    JSCValue* out = web::jscFromJson(js, tree);
    g_object_unref(out);
  };

  StallMeter meter;
  meter.start();
  auto bridge = [&](const std::string& action) {
    // The message as the page posts it, walked as the shell walks it.
    const std::string script = action == "chats"
                                   ? std::string("({type: 'imessage', action: 'chats'})")
                                   : "({type: 'imessage', action: 'messages', chat: '" +
                                         facts.largestChat + "', limit: 2000})";
    bool done = false;
    std::size_t size = 0;
    // The library side ran on this thread and held the loop: start afresh.
    meter.last = Clock::now();
    meter.measuring = true;
    JSCValue* posted = jsc_context_evaluate(js, script.c_str(), -1);
    const core::Json message = web::jsonFromJsc(posted);
    g_object_unref(posted);
    handler(message,
            core::Reply([&](std::optional<core::Json> value, std::optional<std::string> error) {
              if (error) {
                std::cerr << "bridge error: " << *error << "\n";
                std::exit(1);
              }
              JSCValue* out = web::jscFromJson(js, *value);
              size = value->is_array() ? value->size() : (*value)["messages"].size();
              g_object_unref(out);
              done = true;
            }),
            bridgeContext);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    meter.measuring = false;
    return size;
  };

  std::printf("database %s (largest chat %lld messages)\n", path.c_str(),
              static_cast<long long>(facts.largestChatMessages));
  std::printf("%-26s %12s %12s %8s\n", "request (median ms)", "bridge", "library", "ratio");
  double bridgeTotalMs = 0;
  std::optional<std::string> chatsGoal;
  for (const std::string action : {"chats", "messages"}) {
    std::vector<double> bridgeTimes, libraryTimes, encodingTimes, listTimes;
    std::size_t bridgeSize = 0, librarySize = 0;
    library(action);  // warm the page cache for both sides
    // The page read is short: more runs against the machine's noise.
    const int count = action == "chats" ? runs : runs * 3;
    for (int i = 0; i < count; ++i) {
      libraryTimes.push_back(millisecondsOf([&] { librarySize = library(action); }));
      encodingTimes.push_back(millisecondsOf([&] { encoding(action); }));
      bridgeTimes.push_back(millisecondsOf([&] { bridgeSize = bridge(action); }));
      if (action == "chats")
        listTimes.push_back(millisecondsOf([&] { messages::MessagesReader(path).readChats(200); }));
    }
    if (bridgeSize != librarySize) {
      std::cerr << action << ": bridge gave " << bridgeSize << " records, library " << librarySize
                << "\n";
      return 1;
    }
    for (double t : bridgeTimes) bridgeTotalMs += t;
    const double b = median(bridgeTimes), l = median(libraryTimes);
    const std::string label = action == "chats" ? "chats (200, names)" : "messages (limit 2000)";
    std::printf("%-26s %12.2f %12.2f %8.3f   (%+.1f %%, goal <= +30 %%; %zu records)\n",
                label.c_str(), b, l, b / l, (b / l - 1.0) * 100.0, bridgeSize);
    if (action == "chats") {
      const double list = median(listTimes);
      char text[200];
      std::snprintf(text, sizeof text,
                    "\"chats\" through the bridge with names %.2f ms vs readChats(200) %.2f ms: "
                    "%.3fx, goal <= 1.10x: %s",
                    b, list, b / list, b / list <= 1.10 ? "met" : "NOT met");
      chatsGoal = text;
    }
    const double e = median(encodingTimes);
    std::printf("%-26s %12.2f %12.2f %8.3f   (the encoding alone, beside the library call)\n",
                "  of which JSON + JS value", e, l, e / l);
  }
  const double busyStall = meter.longestMs;
  // The same loop for as long again with no request: the timer's own jitter.
  meter.longestMs = 0;
  meter.last = Clock::now();
  meter.measuring = true;
  const auto idleEnd = Clock::now() + std::chrono::duration<double, std::milli>(bridgeTotalMs);
  while (Clock::now() < idleEnd) g_main_context_iteration(nullptr, TRUE);
  meter.measuring = false;
  meter.stop();
  std::printf(
      "longest main-loop stall (ms): %.2f while requests ran, %.2f idle; ratio %.2f (goal < 16 "
      "ms)\n",
      busyStall, meter.longestMs, meter.longestMs > 0 ? busyStall / meter.longestMs : 0.0);

  if (chatsGoal) std::printf("goal: %s\n", chatsGoal->c_str());
  g_object_unref(js);
  std::filesystem::remove_all(tmp);
  return 0;
}
