// ProgressDisplay: how `ostrevo-models install` shows an installer's phases.
//
// On a terminal it draws one self-replacing line: a bar, bytes so far of the
// total, the current rate and the time left. Anywhere else (a pipe, a file,
// a script) it writes one plain line per phase change, and while downloading
// at most one line per second plus the last one, so logs stay short and
// parseable:
//   checking
//   waiting for another app
//   downloading COMPLETED/TOTAL
//   verifying
//   ready PATH
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "models/ModelInstaller.h"

namespace ostrevo::models::tool {

class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void show(const ModelInstaller::Phase& phase);
  // Ends a bar line that is still open (before printing anything else).
  void finish();

  // "1.5 GiB", "512 B"; exposed for the list command.
  static std::string humanBytes(std::int64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  void drawBar(std::int64_t completed, std::int64_t total);
  void line(const std::string& text);

  std::FILE* out_;
  bool terminal_;
  bool barOpen_ = false;
  std::optional<ModelInstaller::Phase::Kind> lastKind_;
  std::optional<Clock::time_point> lastLine_;
  std::int64_t lastCompleted_ = -1;
  // Rate: bytes and time since this run's first download report.
  std::optional<Clock::time_point> rateStart_;
  std::int64_t rateStartBytes_ = 0;
  double smoothedRate_ = 0;
  std::optional<Clock::time_point> lastSample_;
  std::int64_t lastSampleBytes_ = 0;
};

}  // namespace ostrevo::models::tool
