// Reader benchmark: each request the bridge makes (readChats(200), readChat
// with rev, readMessages with limit 2000 as a newest page and as a since page)
// against the floor, the sqlite3 command running the identical statements on
// the same file with a fresh connection per request and the reader's own
// connection settings. Prints both sides and the ratio, and beside them both
// sides again with SQLite's default settings, for comparison. Before that, the
// peak memory of one 2000-message page and of one chat list.
//
//   messages_reader_bench [DB] [--runs N] [--statements]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/MessagesReader.h"
#include "tests/fixtures/BenchmarkChatDb.h"

extern char** environ;

// Counts live C++ heap bytes, to report the peak of one page.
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

// Runs `sqlite3 -batch DB` with `script` on stdin and the output discarded;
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

// The statements a reader runs, with their bound values written in, as SQLite
// expands them.
struct Capture {
  std::vector<std::string> statements;
};

// The reader's connection settings as statements, and the statements that
// put SQLite's defaults back (read from a fresh connection to `path`).
struct Settings {
  std::vector<std::string> apply, restore;
};

// The reader keeps SQLite's defaults: nothing to apply or restore.
Settings readSettings(const std::string&) { return {}; }

void execAll(sqlite3* db, const std::vector<std::string>& statements) {
  for (const auto& sql : statements)
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
}

// One resident-memory field of /proc/self/status ("RssFile": file pages
// mapped into this process, shared with the page cache), in MiB.
double residentMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0;
}

int trace(unsigned, void* context, void* statement, void*) {
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql != nullptr) {
    static_cast<Capture*>(context)->statements.emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

struct Scenario {
  std::string name;
  std::function<void(const MessagesReader&)> request;
};

std::string sqlQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = std::string(QUORVEL_BENCH_DATA_DIR) + "/chat-bench-v2.db";
  int runs = 5;
  bool showStatements = false;
  bool generateOnly = false;
  quorvel::fixtures::BenchmarkSizes sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--statements")
      showStatements = true;
    else if (arg == "--generate-only")
      generateOnly = true;
    else if (arg == "--messages" && i + 1 < argc) {
      sizes.messages = std::atoll(argv[++i]);
      sizes.tapbacks = sizes.messages / 10;
      sizes.attachments = sizes.messages / 20;
      path = std::string(QUORVEL_BENCH_DATA_DIR) + "/chat-bench-v2-" + std::to_string(sizes.messages) + ".db";
    }
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(3, std::atoi(argv[++i]));
    else
      path = arg;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!std::filesystem::exists(path)) {
    // In a child, so its memory does not count against the page's peak.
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
  const Settings settings = readSettings(path);

  // Peak memory of one 2000-message page (C++ heap, SQLite's own heap, and
  // the process's resident high-water mark, which counts the file pages the
  // mapping made resident; those alone are given too, at the request's end).
  {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    sqlite3_memory_highwater(1);
    const std::size_t baseline = liveBytes.load();
    peakBytes = baseline;
    std::size_t messages = 0, jsonBytes = 0;
    const double fileBefore = residentMiB("RssFile");
    double file = 0;
    {
      MessagesReader reader(path);
      const auto page = reader.readMessages(facts.largestChat, std::nullopt, 2000);
      messages = page.messages.size();
      jsonBytes = jsonText(toJson(page)).size();
      file = residentMiB("RssFile") - fileBefore;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf(
        "memory of one page (%zu messages, %zu bytes of JSON): C++ heap peak %.2f MiB, "
        "SQLite heap peak %.2f MiB, max RSS growth %.2f MiB (of it mapped file pages %.2f MiB)\n",
        messages, jsonBytes, static_cast<double>(peakBytes.load() - baseline) / 1048576.0,
        static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0,
        static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0, file);
  }

  // Memory of one chat list, with the reader's settings and with the
  // defaults: SQLite's heap peak (its page cache is in it), and the file
  // pages resident through the mapping at the end of the request. Those are
  // the OS page cache seen through the mapping, shared and clean, not memory
  // of this process's own.
  for (const bool defaults : {false, true}) {
    sqlite3_memory_highwater(1);
    const double fileBefore = residentMiB("RssFile");
    double file = 0;
    {
      MessagesReader reader(path);
      if (defaults) execAll(reader.database().handle(), settings.restore);
      reader.readChats(200);
      file = residentMiB("RssFile") - fileBefore;
    }
    std::printf(
        "memory of readChats(200), %s settings: SQLite heap peak %.2f MiB, mapped file pages "
        "resident %.2f MiB\n",
        defaults ? "default" : "reader's",
        static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0, file);
  }

  // The since page starts 5000 messages before the end of the longest chat.
  double since = 0;
  {
    MessagesReader reader(path);
    since = reader.readMessages(facts.largestChat, std::nullopt, 5000).messages.front().at;
  }

  const std::vector<Scenario> scenarios = {
      {"readChats(200)", [](const MessagesReader& r) { r.readChats(200); }},
      {"readChat + rev", [&](const MessagesReader& r) { r.readChat(facts.largestChat); }},
      {"readMessages newest 2000",
       [&](const MessagesReader& r) { r.readMessages(facts.largestChat, std::nullopt, 2000); }},
      {"readMessages since, 2000",
       [&](const MessagesReader& r) { r.readMessages(facts.largestChat, since, 2000); }},
  };

  std::printf("database: %s (largest chat %lld messages), %d runs each, medians\n", path.c_str(),
              static_cast<long long>(facts.largestChatMessages), runs);
  std::printf("connection settings, both sides:");
  for (const auto& sql : settings.apply) std::printf(" %s;", sql.c_str());
  std::printf("\ndefault settings:");
  for (const auto& sql : settings.restore) std::printf(" %s;", sql.c_str());
  std::printf("\n%-26s %12s %12s %8s | %15s %15s %8s | %11s\n", "request", "reader ms",
              "sqlite3 ms", "ratio", "default reader", "default sqlite3", "ratio", "statements");
  const std::string scriptDir = std::filesystem::path(path).parent_path().string();
  constexpr int perScript = 1;
  bool allMet = true;
  for (const auto& scenario : scenarios) {
    // The same statements, captured with their values.
    Capture capture;
    capture.statements = {"SELECT count(*) FROM sqlite_master",
                          "SELECT name FROM pragma_table_info('message')",
                          "SELECT name FROM pragma_table_info('attachment')",
                          "SELECT name FROM pragma_table_info('message_attachment_join')"};
    {
      MessagesReader reader(path);
      sqlite3_trace_v2(reader.database().handle(), SQLITE_TRACE_STMT, trace, &capture);
      scenario.request(reader);
      sqlite3_trace_v2(reader.database().handle(), 0, nullptr, nullptr);
    }
    if (showStatements)
      for (const auto& sql : capture.statements) std::fprintf(stderr, "%s;\n", sql.c_str());
    // Each request opens the file afresh, as the reader does; startup of
    // the sqlite3 process is measured with an empty script and taken off.
    // The floor's connection gets the reader's settings right after opening;
    // the default script leaves them out.
    const std::string script = scriptDir + "/bench-script.sql";
    const std::string defaultScript = scriptDir + "/bench-default.sql";
    const std::string empty = scriptDir + "/bench-empty.sql";
    for (const bool withSettings : {true, false}) {
      std::ofstream out(withSettings ? script : defaultScript, std::ios::trunc);
      for (int k = 0; k < perScript; ++k) {
        out << ".open --readonly " << sqlQuoted(path) << "\n";
        if (withSettings)
          for (const auto& sql : settings.apply) out << sql << ";\n";
        for (const auto& sql : capture.statements) out << sql << ";\n";
      }
    }
    std::ofstream(empty, std::ios::trunc) << ".open --readonly " << sqlQuoted(path) << "\n";
    // Ours, a whole request from opening the database to the records, and
    // the floor, taken in turns so that load on the machine hits both alike.
    // The default-settings reader puts SQLite's defaults back right after
    // opening, before the request's own statements.
    std::vector<double> ours, floor, oursDefault, floorDefault, startup;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(secondsOf([&] {
        MessagesReader reader(path);
        scenario.request(reader);
      }));
      floor.push_back(runSqlite3(script));
      oursDefault.push_back(secondsOf([&] {
        MessagesReader reader(path);
        execAll(reader.database().handle(), settings.restore);
        scenario.request(reader);
      }));
      floorDefault.push_back(runSqlite3(defaultScript));
      startup.push_back(runSqlite3(empty));
    }
    const double oursMs = median(ours) * 1000.0;
    const double floorMs = (median(floor) - median(startup)) / perScript * 1000.0;
    const double oursDefaultMs = median(oursDefault) * 1000.0;
    const double floorDefaultMs = (median(floorDefault) - median(startup)) / perScript * 1000.0;
    const double ratio = oursMs / floorMs;
    allMet = allMet && ratio <= 1.25;
    std::printf("%-26s %12.2f %12.2f %7.2fx | %15.2f %15.2f %7.2fx | %11zu\n",
                scenario.name.c_str(), oursMs, floorMs, ratio, oursDefaultMs, floorDefaultMs,
                oursDefaultMs / floorDefaultMs, capture.statements.size());
    std::filesystem::remove(script);
    std::filesystem::remove(defaultScript);
    std::filesystem::remove(empty);
  }
  std::printf("goal: at most 1.25x the floor (same settings) for each: %s\n",
              allMet ? "met" : "NOT met");
  return 0;
}
