// What the two reply-overhead benchmarks share: the system model held to 20
// tokens, one reply timed through the "ai" handler, and the paired rounds
// (the application's path and a direct request alternating, so that drift in
// the machine's load falls on both alike) with their summary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Reply.h"
#include "core/Settings.h"
#include "replies/AiHandler.h"
#include "replies/AppleModel.h"
#include "replies/Gemma.h"

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

constexpr int kTokens = 20;

// The application's system model, asked for 20 tokens where the router asks
// for 160: everything else on the path is the application's own.
class TwentyTokens : public replies::SystemModel {
 public:
  explicit TwentyTokens(replies::AppleModel& model) : model_(model) {}
  std::string availability() override { return model_.availability(); }
  void generate(const std::string& instructions, const replies::Turns& turns, int,
                replies::TextDone done) override {
    model_.generate(instructions, turns, kTokens, std::move(done));
  }

 private:
  replies::AppleModel& model_;
};

// The application's reply path over a folder of the benchmark's own: the
// system model (its state and store in the folder), Gemma and the "ai"
// handler, all reading the given settings.
struct ReplyPath {
  ReplyPath(const std::filesystem::path& folder, core::Settings& settings,
            ostrevo::models::LlamaServerConfiguration configuration,
            replies::ServerKeyStore* keys = nullptr);

  std::unique_ptr<replies::AppleModel> apple;
  TwentyTokens system;
  replies::Gemma gemma;
  replies::AiHandler handler;
};

// The request both sides make: brief instructions and one "Hi".
const core::Json& briefMessage();  // as the page sends it to the handler
replies::Turns briefTurns();       // as the system model passes it on
constexpr const char* kBriefInstructions = "Be brief.";

double median(std::vector<double> values);
double msSince(Clock::time_point start);

// Milliseconds for one reply to the message through the handler, the main
// loop running meanwhile; sets failed when the reply is an error.
double timeThroughBridge(replies::AiHandler& handler, const core::Json& message, bool& failed);

struct PairedRuns {
  std::vector<double> ours, anchor, added;  // added: ours minus anchor, pair by pair
};

// RUNS pairs, the order swapped every other pair; stops early once failed.
PairedRuns runPaired(int runs, const std::function<double()>& ours,
                     const std::function<double()>& anchor, const bool& failed);

// The medians, their ratio and difference, and the median of the paired
// differences against the goal.
void printPaired(const PairedRuns& runs, const char* oursLabel, double goalMs);

}  // namespace quorvel::bench
