// Generation overhead: a reply through the "ai" handler, the router, the
// system model and the llama-server supervisor, against a direct HTTP request
// to the same running server with the same body. Both ask for 20 tokens of the
// tiny test model; the two sides alternate so that drift in the machine's load
// falls on both alike. Prints each side's median, the ratio, the median of the
// paired differences, and whether the goal (at most 5 ms added) is met.
//
// A second round runs the same two sides against the tests' scripted stand-in
// server, which answers at once: with the model's time gone, what remains is
// the path's own cost (and the stand-in's, equal on both sides).
//
//   generation_overhead_bench [RUNS]    (default 20)
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/replies/PairedTiming.h"
#include "core/MainThread.h"
#include "core/Settings.h"
#include "replies/AiHandler.h"
#include "replies/AppleModel.h"
#include "replies/LocalModel.h"
#include "tests/replies/TinyModel.h"

namespace {

using namespace quorvel;
using namespace quorvel::replies;
namespace fs = std::filesystem;
using bench::Clock;

using bench::kTokens;
using bench::msSince;

// One round: a server program and a model file, RUNS pairs.
bool measure(const char* label, const fs::path& server, const fs::path& model, int runs) {
  char pattern[] = "/tmp/generation-bench-XXXXXX";
  const fs::path tmp = ::mkdtemp(pattern);
  core::Settings settings((tmp / "settings.ini").string());
  settings.setString("llamaServer", server.string());
  settings.setString("localModelFile", model.string());

  ostrevo::models::LlamaServerConfiguration configuration;
  configuration.shareServers = false;
  configuration.contextSize = 2048;
  bench::ReplyPath path(tmp, settings, configuration);
  auto& apple = path.apple;
  const std::string body =
      AppleModel::requestBody(bench::kBriefInstructions, bench::briefTurns(), kTokens).dump();
  bool failed = false;

  auto throughBridge = [&] {
    return bench::timeThroughBridge(path.handler, bench::briefMessage(), failed);
  };
  auto direct = [&]() -> double {
    auto endpoint = apple->supervisor()->currentEndpoint();
    auto start = Clock::now();
    HttpAnswer answer =
        postJson(endpoint->chatCompletionsURL(), endpoint->authorizationHeader(), body);
    double ms = msSince(start);
    if (answer.status != 200) {
      std::fprintf(stderr, "direct request failed: HTTP %ld\n", answer.status);
      failed = true;
    }
    return ms;
  };

  std::printf("%s\n", label);
  // The first reply starts the server; it is not counted.
  auto coldStart = Clock::now();
  throughBridge();
  if (failed) return false;
  std::printf("  server started and first reply in %.0f ms (not counted)\n", msSince(coldStart));
  direct();

  const bench::PairedRuns paired = bench::runPaired(runs, throughBridge, direct, failed);
  apple.reset();  // stops the server
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  if (failed) return false;
  std::printf("  %d tokens, %d runs each, alternating\n", kTokens, runs);
  bench::printPaired(paired, "bridge + supervisor path", 5);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line as soon as it is known, even into a file
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path server = fs::path(QUORVEL_BUNDLE_DIR) / "Helpers" / "llama-server";
  if (!fs::exists(server)) {
    std::fprintf(stderr, "no llama-server in the bundle: run scripts/setup\n");
    return 1;
  }
  auto tiny = testing::tinyModel(testing::TinyKind::rambling);  // 20 tokens every time
  if (!tiny) {
    std::fprintf(stderr, "the tiny model could not be written\n");
    return 1;
  }
  if (!measure("llama-server, tiny random model", server, tiny->path, runs)) return 1;

  char pattern[] = "/tmp/generation-script-XXXXXX";
  const fs::path scriptDir = ::mkdtemp(pattern);
  const fs::path script = scriptDir / "script.json";
  std::FILE* out = std::fopen(script.c_str(), "w");
  std::fputs(R"({"replies": [{"content": "Hello there, this is twenty tokens or so of text."}]})",
             out);
  std::fclose(out);
  const fs::path fake = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "replies" / "fake_chat_server.py";
  bool ok = measure("scripted stand-in server (answers at once)", fake, script, runs * 5);
  std::error_code ignored;
  fs::remove_all(scriptDir, ignored);
  return ok ? 0 : 1;
}
