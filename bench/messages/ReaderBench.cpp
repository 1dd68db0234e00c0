// Reader benchmark: each request the bridge makes (readChats(200), readChat
// with rev, readMessages with limit 2000 as a newest page and as a since page)
// by the reader, against the reference statements the reader ran before
// (the same request's statements, captured with their values, run by the
// sqlite3 command on the same file with a fresh connection per request), and
// against the floor: one full scan of the message table with the visibility
// filter, by the sqlite3 command. SQLite's default settings on every side.
// Beside them the reader again with the file mapped into memory, to show
// what the map would still buy. Prints both sides, the ratio and whether
// each goal is met; before that, the peak memory of one page and one list.
//
//   messages_reader_bench [DB] [--messages N] [--runs N] [--statements]
//                         [--only NAME] [--generate-only]
// --messages picks (and first generates) the database of that size in
// bench-data/; the default is 1,000,000.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/MessagesReader.h"
#include "tests/fixtures/BenchmarkChatDb.h"
#include "tests/messages/ReferenceReader.h"

extern char** environ;

// Counts live C++ heap bytes, to report the peak of one request.
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t now = liveBytes += size;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - 16;
  liveBytes -= *static_cast<std::size_t*>(base);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quorvel::messages;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `sqlite3 -batch` with `script` on stdin and the output discarded;
// returns the wall time in seconds.
double runSqlite3(const std::string& scriptPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, scriptPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char program[] = "sqlite3";
  char batch[] = "-batch";
  char* argv[] = {program, batch, nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot run sqlite3");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
  return seconds;
}

// The statements a connection runs, with their bound values written in.
int trace(unsigned, void* context, void* statement, void*) {
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql != nullptr) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

std::string sqlQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void writeScript(const std::string& script, const std::string& path,
                 const std::vector<std::string>& statements) {
  std::ofstream out(script, std::ios::trunc);
  out << ".open --readonly " << sqlQuoted(path) << "\n";
  for (const auto& sql : statements) out << sql << ";\n";
}

void mapFile(const MessagesReader& reader) {
  reader.database().query("PRAGMA mmap_size = 2147483648", {}, [](const Row&) {});
}

struct Scenario {
  std::string name;
  std::function<void(const MessagesReader&)> ours;
  std::function<void(const reference::Requests&)> reference;
  double goalVsReference;  // ours / reference at most
  double goalVsFloor;      // ours / floor at most; 0: none
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int runs = 5;
  bool showStatements = false;
  bool generateOnly = false;
  std::string only;  // run only the requests whose name contains this
  quorvel::fixtures::BenchmarkSizes sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--statements") {
      showStatements = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--generate-only") {
      generateOnly = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--messages" && i + 1 < argc) {
      sizes.messages = std::atoll(argv[++i]);
      sizes.tapbacks = sizes.messages / 10;
      sizes.attachments = sizes.messages / 20;
    } else {
      path = arg;
    }
  }
  if (path.empty())
    path = std::string(QUORVEL_BENCH_DATA_DIR) + "/chat-bench-v2" +
           (sizes.messages == 1000000 ? std::string() : "-" + std::to_string(sizes.messages)) +
           ".db";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!std::filesystem::exists(path)) {
    // In a child, so its memory does not count against the request's peak.
    std::cout << "generating " << path << " ..." << std::flush;
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
      try {
        quorvel::fixtures::writeBenchmarkChatDb(path + ".part", sizes);
        std::filesystem::rename(path + ".part", path);
        _exit(0);
      } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        _exit(1);
      }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::cout << " " << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
  }
  if (generateOnly) return 0;
  const auto facts = quorvel::fixtures::benchmarkChatDbFacts(path);
  std::int64_t messageRows = 0;
  {
    MessagesReader reader(path);
    reader.database().query("SELECT count(*) FROM message", {},
                            [&](const Row& row) { messageRows = row.integer(0); });
  }

  // Peak memory of one 2000-message page and of one chat list: the C++ heap
  // and SQLite's own heap (its page cache is in it).
  for (const bool list : {false, true}) {
    sqlite3_memory_highwater(1);
    const std::size_t baseline = liveBytes.load();
    peakBytes = baseline;
    std::size_t bytes = 0;
    {
      MessagesReader reader(path);
      bytes =
          list
              ? jsonText(toJson(reader.readChats(200))).size()
              : jsonText(toJson(reader.readMessages(facts.largestChat, std::nullopt, 2000))).size();
    }
    std::printf(
        "memory of %s (%zu bytes of JSON): C++ heap peak %.2f MiB, SQLite heap peak %.2f MiB\n",
        list ? "readChats(200)" : "one 2000-message page", bytes,
        static_cast<double>(peakBytes.load() - baseline) / 1048576.0,
        static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0);
  }

  // The since page starts 5000 messages before the end of the longest chat.
  double since = 0;
  {
    MessagesReader reader(path);
    since = reader.readMessages(facts.largestChat, std::nullopt, 5000).messages.front().at;
  }

  const std::vector<Scenario> scenarios = {
      {"readChats(200)", [](const MessagesReader& r) { r.readChats(200); },
       [](const reference::Requests& r) { r.readChats(200); }, 0.10, 2.5},
      {"readChat + rev", [&](const MessagesReader& r) { r.readChat(facts.largestChat); },
       [&](const reference::Requests& r) { r.readChat(facts.largestChat); }, 0.6, 0},
      {"readMessages newest 2000",
       [&](const MessagesReader& r) { r.readMessages(facts.largestChat, std::nullopt, 2000); },
       [&](const reference::Requests& r) { r.readMessages(facts.largestChat, std::nullopt, 2000); },
       0.25, 0},
      {"readMessages since, 2000",
       [&](const MessagesReader& r) { r.readMessages(facts.largestChat, since, 2000); },
       [&](const reference::Requests& r) {
         r.readMessages(facts.largestChat, sinceCutoff(since), 2000);
       },
       0.8, 0},
  };

  const std::string scriptDir = std::filesystem::path(path).parent_path().string();
  const std::string referenceScript = scriptDir + "/bench-reference.sql";
  const std::string floorScript = scriptDir + "/bench-floor.sql";
  const std::string emptyScript = scriptDir + "/bench-empty.sql";
  std::string visible;
  {
    MessagesReader reader(path);
    visible = visibleFilter(reader.schema());
  }
  writeScript(floorScript, path, {"SELECT count(*) FROM message m WHERE " + visible});
  writeScript(emptyScript, path, {});

  std::printf(
      "database: %s (%lld message rows, largest chat %lld), %d runs each, medians, SQLite "
      "defaults on every side\n",
      path.c_str(), static_cast<long long>(messageRows),
      static_cast<long long>(facts.largestChatMessages), runs);
  std::printf("floor: sqlite3 running SELECT count(*) FROM message m WHERE %s\n", visible.c_str());
  std::printf("%-26s %10s %10s %12s %8s %10s %8s %12s %11s\n", "request", "reader ms", "mapped ms",
              "reference ms", "ratio", "floor ms", "ratio", "statements", "reference");
  std::vector<std::string> verdicts;
  bool allMet = true;
  for (const auto& scenario : scenarios) {
    if (scenario.name.find(only) == std::string::npos) continue;
    // The statements of each side, captured with their values.
    std::vector<std::string> ours, theirs;
    {
      MessagesReader reader(path);
      sqlite3_trace_v2(reader.database().handle(), SQLITE_TRACE_STMT, trace, &ours);
      scenario.ours(reader);
      sqlite3_trace_v2(reader.database().handle(), 0, nullptr, nullptr);
    }
    {
      MessagesReader reader(path);
      sqlite3_trace_v2(reader.database().handle(), SQLITE_TRACE_STMT, trace, &theirs);
      scenario.reference(reference::Requests(reader));
      sqlite3_trace_v2(reader.database().handle(), 0, nullptr, nullptr);
    }
    // Opening and probing, as the reader does before the request.
    theirs.insert(
        theirs.begin(),
        {"SELECT count(*) FROM sqlite_master", "SELECT name FROM pragma_table_info('message')",
         "SELECT name FROM pragma_table_info('attachment')",
         "SELECT name FROM pragma_table_info('message_attachment_join')"});
    if (showStatements) {
      std::fprintf(stderr, "-- %s, reader:\n", scenario.name.c_str());
      for (const auto& sql : ours) std::fprintf(stderr, "%s;\n", sql.c_str());
      std::fprintf(stderr, "-- %s, reference:\n", scenario.name.c_str());
      for (const auto& sql : theirs) std::fprintf(stderr, "%s;\n", sql.c_str());
    }
    writeScript(referenceScript, path, theirs);
    // Each side opens the file afresh per request; the sqlite3 command's
    // start-up is measured with an empty script and taken off. All sides
    // take turns, so that load on the machine hits them alike.
    std::vector<double> reader, mapped, referenceTimes, floor, startup;
    for (int i = 0; i < runs; ++i) {
      reader.push_back(secondsOf([&] {
        MessagesReader r(path);
        scenario.ours(r);
      }));
      mapped.push_back(secondsOf([&] {
        MessagesReader r(path);
        mapFile(r);
        scenario.ours(r);
      }));
      referenceTimes.push_back(runSqlite3(referenceScript));
      floor.push_back(runSqlite3(floorScript));
      startup.push_back(runSqlite3(emptyScript));
    }
    const double start = median(startup);
    const double readerMs = median(reader) * 1000.0;
    const double mappedMs = median(mapped) * 1000.0;
    const double referenceMs = (median(referenceTimes) - start) * 1000.0;
    const double floorMs = (median(floor) - start) * 1000.0;
    const double vsReference = readerMs / referenceMs;
    const double vsFloor = readerMs / floorMs;
    std::printf("%-26s %10.1f %10.1f %12.1f %7.3fx %10.1f %7.2fx %12zu %11zu\n",
                scenario.name.c_str(), readerMs, mappedMs, referenceMs, vsReference, floorMs,
                vsFloor, ours.size(), theirs.size());
    char line[256];
    const bool metReference = vsReference <= scenario.goalVsReference;
    std::snprintf(line, sizeof line,
                  "%-26s reader %.1f ms vs reference %.1f ms: %.3fx, goal <= %.2fx: %s",
                  scenario.name.c_str(), readerMs, referenceMs, vsReference,
                  scenario.goalVsReference, metReference ? "met" : "NOT met");
    verdicts.emplace_back(line);
    allMet = allMet && metReference;
    if (scenario.goalVsFloor > 0) {
      const bool metFloor = vsFloor <= scenario.goalVsFloor;
      std::snprintf(line, sizeof line,
                    "%-26s reader %.1f ms vs floor %.1f ms: %.2fx, goal <= %.2fx: %s",
                    scenario.name.c_str(), readerMs, floorMs, vsFloor, scenario.goalVsFloor,
                    metFloor ? "met" : "NOT met");
      verdicts.emplace_back(line);
      allMet = allMet && metFloor;
    }
  }
  std::filesystem::remove(referenceScript);
  std::filesystem::remove(floorScript);
  std::filesystem::remove(emptyScript);
  std::printf("goals:\n");
  for (const auto& verdict : verdicts) std::printf("  %s\n", verdict.c_str());
  std::printf("all goals %s\n", allMet ? "met" : "NOT met");
  return 0;
}
