/*
 * Builds a reply path inside one folder and times replies through it against an anchor supplied by
 * the caller. A timed reply goes to the handler, and the default GLib main context is run on the
 * calling thread until the callback fires. The paired rounds collect both times and their
 * difference, which the summary reduces to medians. A failure travels through one flag owned by
 * the caller: the timed functions set it and the rounds stop on it.
 */
#include "bench/replies/PairedTiming.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace quorvel::bench {

namespace {

replies::Gemma::Options gemmaOptions(const std::filesystem::path& folder) {
  replies::Gemma::Options options;
  options.storeRoot = folder / "store";
  return options;
}

replies::SystemModelEnvironment environmentIn(const std::filesystem::path& folder,
                                              core::Settings& settings) {
  replies::SystemModelEnvironment environment;
  environment.settings = &settings;
  environment.bundleDirectory = folder;
  environment.storeRoot = folder / "store";
  environment.serverStateDirectory = folder / "state";
  return environment;
}

}  // namespace

// The order of the members matters: system keeps a reference to the model apple owns, and handler
// is given pointers to gemma, system and settings. The settings must therefore outlive this
// object, and once apple is reset no more replies may be sent through the handler.
ReplyPath::ReplyPath(const std::filesystem::path& folder, core::Settings& settings,
                     ostrevo::models::LlamaServerConfiguration configuration,
                     replies::ServerKeyStore* keys)
    : apple(std::make_unique<replies::AppleModel>(
          environmentIn(folder, settings),
          [&] {
            configuration.stateDirectory = folder / "state";
            return configuration;
          }(),
          keys)),
      system(*apple),
      gemma(gemmaOptions(folder)),
      handler({&gemma, &system, &settings}, std::nullopt) {}

const core::Json& briefMessage() {
  static const core::Json message = {
      {"type", "ai"},
      {"action", "generate"},
      {"instructions", kBriefInstructions},
      {"turns", core::Json::array({{{"role", "user"}, {"text", "Hi"}}})}};
  return message;
}

replies::Turns briefTurns() { return {{{"role", "user"}, {"text", "Hi"}}}; }

// Needs at least one value. An even count takes the mean of the middle two: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timeThroughBridge(replies::AiHandler& handler, const core::Json& message, bool& failed) {
  bool answered = false;
  std::optional<std::string> error;
  auto start = Clock::now();
  // The callback writes to locals by reference, so this function must not return before it has
  // run.
  handler(message, core::Reply([&](std::optional<core::Json>, std::optional<std::string> e) {
            answered = true;
            error = std::move(e);
          }));
  while (!answered) g_main_context_iteration(nullptr, TRUE);
  double ms = msSince(start);
  if (error) {
    std::fprintf(stderr, "reply failed: %s\n", error->c_str());
    failed = true;
  }
  return ms;
}

PairedRuns runPaired(int runs, const std::function<double()>& ours,
                     const std::function<double()>& anchor, const bool& failed) {
  PairedRuns result;
  // failed is a reference, so a failure inside either call is seen before the next pair; the
  // failing pair itself is still recorded.
  for (int i = 0; i < runs && !failed; ++i) {
    double a = 0, b = 0;
    if (i % 2) {
      a = anchor();
      b = ours();
    } else {
      b = ours();
      a = anchor();
    }
    result.ours.push_back(b);
    result.anchor.push_back(a);
    result.added.push_back(b - a);
  }
  return result;
}

void printPaired(const PairedRuns& runs, const char* oursLabel, double goalMs) {
  const double oursMedian = median(runs.ours), anchorMedian = median(runs.anchor);
  // This can differ from the difference of medians: ours 10, 20, 30 against 9, 10, 29 gives 10
  // there but 1 here. The goal is judged on this one.
  const double added = median(runs.added);
  std::printf("  %-24s  median %9.2f ms\n", oursLabel, oursMedian);
  std::printf("  %-24s  median %9.2f ms\n", "direct HTTP request", anchorMedian);
  std::printf("  ratio                            %9.3f\n", oursMedian / anchorMedian);
  std::printf("  added (difference of medians)    %9.2f ms\n", oursMedian - anchorMedian);
  std::printf("  added (median of paired runs)    %9.2f ms   goal <= %.0f ms: %s\n", added, goalMs,
              added <= goalMs ? "met" : "not met");
}

}  // namespace quorvel::bench
