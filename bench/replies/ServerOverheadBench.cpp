// Reply overhead through a model server the person already runs: a reply
// through the "ai" handler, the router and the system model's server way (the
// key read from the keyring, the request on a worker thread, the answer posted
// back to the main loop), against a direct HTTP request with the same body and
// key to the same server. The two sides alternate so that drift in the
// machine's load falls on both alike. Prints each side's median, the ratio,
// the median of the paired differences and whether the goal (at most 2 ms
// added at the median) is met.
//
// Two rounds: a second real llama-server (20 tokens of the tiny test model),
// and the scripted OpenAI-compatible server of the tests, which answers at
// once, so that what remains is the path's own cost.
//
// The key is read from the Secret Service on the session bus when one answers
// (run it as the tests do: inside dbus-run-session with gnome-keyring-daemon
// unlocked), else kept in memory; the first line says which.
//
//   server_overhead_bench [RUNS]    (default 20)
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/replies/PairedTiming.h"
#include "core/MainThread.h"
#include "core/Settings.h"
#include "replies/AiHandler.h"
#include "replies/AppleModel.h"
#include "replies/Gemma.h"
#include "replies/ServerKeyStore.h"
#include "tests/replies/TinyModel.h"

extern char** environ;

namespace {

using namespace quorvel;
using namespace quorvel::replies;
namespace fs = std::filesystem;
using bench::Clock;

using bench::kTokens;
using bench::msSince;

class MemoryKeys : public ServerKeyStore {
 public:
  std::map<std::string, std::string> keys;
  void read(const std::string& server, ReadDone done) override {
    auto found = keys.find(server);
    done(found == keys.end() ? std::optional<std::string>() : found->second);
  }
  void store(const std::string& server, std::string key, WriteDone done) override {
    keys[server] = std::move(key);
    done(true);
  }
};

// The keyring when it takes and gives back a key within a few seconds.
bool keyringWorks(SecretServerKeyStore& keyring) {
  std::optional<bool> stored;
  keyring.store("http://127.0.0.1:1/probe", "probe-key", [&](bool ok) { stored = ok; });
  auto until = Clock::now() + std::chrono::seconds(15);
  while (!stored && Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  return stored.value_or(false);
}

bool measure(const char* label, const std::string& baseURL, const std::string& key,
             ServerKeyStore& keys, int runs) {
  char pattern[] = "/tmp/server-overhead-bench-XXXXXX";
  const fs::path tmp = ::mkdtemp(pattern);
  core::Settings settings((tmp / "settings.ini").string());
  settings.setString(SystemModelEnvironment::kModelServerURL, baseURL);
  settings.setString(SystemModelEnvironment::kModelServerModel, "tiny");
  std::optional<bool> stored;
  keys.store(baseURL, key, [&](bool ok) { stored = ok; });
  while (!stored) g_main_context_iteration(nullptr, TRUE);
  if (!*stored) {
    std::fprintf(stderr, "the key could not be stored\n");
    return false;
  }

  bench::ReplyPath path(tmp, settings, {}, &keys);
  core::Json bodyJson =
      AppleModel::requestBody(bench::kBriefInstructions, bench::briefTurns(), kTokens);
  bodyJson["model"] = "tiny";
  const std::string body = bodyJson.dump();
  const std::string url = ModelServer::join(baseURL, "chat/completions");
  const std::string authorization = ModelServer::authorizationHeader(key);
  bool failed = false;

  auto throughBridge = [&] {
    return bench::timeThroughBridge(path.handler, bench::briefMessage(), failed);
  };
  auto direct = [&]() -> double {
    auto start = Clock::now();
    HttpAnswer answer;
    try {
      answer = postJson(url, authorization, body);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "direct request failed: %s\n", e.what());
      failed = true;
      return 0.0;
    }
    double ms = msSince(start);
    if (answer.status != 200) {
      std::fprintf(stderr, "direct request failed: HTTP %ld\n", answer.status);
      failed = true;
    }
    return ms;
  };

  std::printf("%s\n", label);
  throughBridge();  // warms both sides' caches; not counted
  direct();
  const bench::PairedRuns paired = bench::runPaired(runs, throughBridge, direct, failed);
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  if (failed) return false;
  std::printf("  %d runs each, alternating\n", runs);
  bench::printPaired(paired, "bridge + server-way path", 2);
  return true;
}

// The tests' scripted server, answering at once; its port from descriptor 3.
struct Scripted {
  pid_t pid = -1;
  int port = 0;
};

Scripted startScripted(const fs::path& script) {
  int report[2];
  if (::pipe(report) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string program = QUORVEL_SOURCE_DIR "/tests/replies/openai_server.py";
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                             const_cast<char*>(program.c_str()), const_cast<char*>(script.c_str()),
                             nullptr};
  Scripted scripted;
  if (posix_spawn(&scripted.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    scripted.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(report[0]);
  if (!line.empty()) scripted.port = std::atoi(line.c_str());
  return scripted;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path server = fs::path(QUORVEL_BUNDLE_DIR) / "Helpers" / "llama-server";
  auto tiny = testing::tinyModel(testing::TinyKind::rambling);
  if (!fs::exists(server) || !tiny) {
    std::fprintf(stderr, "no llama-server or tiny model: run scripts/setup\n");
    return 1;
  }
  SecretServerKeyStore keyring(std::chrono::seconds(10));
  MemoryKeys memory;
  const bool useKeyring = keyringWorks(keyring);
  ServerKeyStore& keys = useKeyring ? static_cast<ServerKeyStore&>(keyring) : memory;
  std::printf("key read per reply from: %s\n", useKeyring ? "the Secret Service on the session bus"
                                                          : "memory (no keyring answered)");

  // "A server I already run": started apart, with a key of its own.
  char pattern[] = "/tmp/server-overhead-theirs-XXXXXX";
  const fs::path theirsDir = ::mkdtemp(pattern);
  ostrevo::models::LlamaServerConfiguration own;
  own.executable = server;
  own.stateDirectory = theirsDir;
  own.shareServers = false;
  own.contextSize = 2048;
  bool ok = true;
  {
    ostrevo::models::LlamaServerSupervisor theirs(own);
    auto endpoint = theirs.endpoint(tiny->path);
    ok = measure("a second llama-server, tiny random model, 20 tokens", endpoint.baseURL + "/v1",
                 endpoint.apiKey, keys, runs);
    theirs.shutdown();
  }
  std::error_code ignored;
  fs::remove_all(theirsDir, ignored);
  if (!ok) return 1;

  char scriptPattern[] = "/tmp/server-overhead-script-XXXXXX";
  const fs::path scriptDir = ::mkdtemp(scriptPattern);
  std::ofstream(scriptDir / "script.json")
      << R"({"key": "bench-key", "replies": [{"content": "Hello there, twenty tokens or so."}]})";
  Scripted scripted = startScripted(scriptDir / "script.json");
  if (scripted.port == 0) {
    std::fprintf(stderr, "the scripted server did not start\n");
    return 1;
  }
  ok = measure("scripted OpenAI-compatible server (answers at once)",
               "http://127.0.0.1:" + std::to_string(scripted.port) + "/v1", "bench-key", keys,
               runs * 5);
  ::kill(scripted.pid, SIGTERM);
  ::waitpid(scripted.pid, nullptr, 0);
  fs::remove_all(scriptDir, ignored);
  return ok ? 0 : 1;
}
