/*
 * Prints installer phases to a stream: downloads become a bar redrawn in place on a terminal and
 * throttled lines elsewhere, while other phases get a line each. show() picks the form, and
 * barOpen_ records that the cursor still sits on a bar. line() calls finish() first, so text never
 * lands on the bar's row.
 */
#include "models/tools/ProgressDisplay.h"

#include <cmath>

namespace ostrevo::models::tool {

using Kind = ModelInstaller::Phase::Kind;

// Divides by 1024 until the value fits or TiB is reached: 1536 gives "1.5 KiB", while 1023 stays
// "1023 B".
std::string ProgressDisplay::humanBytes(std::int64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

namespace {

std::string duration(double seconds) {
  // drawBar passes NAN while no positive rate is known, which ends up here.
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounding comes before the split, so 59.6 shows as "1:00" and not as "0:60".
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

}  // namespace

void ProgressDisplay::line(const std::string& text) {
  finish();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressDisplay::finish() {
  if (barOpen_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    barOpen_ = false;
  }
}

void ProgressDisplay::drawBar(std::int64_t completed, std::int64_t total) {
  const auto now = Clock::now();
  if (!rateStart_) {
    rateStart_ = now;
    rateStartBytes_ = completed;
  }
  // The rate of the last few seconds, smoothed, so a stall shows quickly.
  if (!lastSample_) {
    lastSample_ = now;
    lastSampleBytes_ = completed;
  } else {
    const double dt = std::chrono::duration<double>(now - *lastSample_).count();
    // Calls closer together than half a second keep the old sample, so a tiny dt cannot make the
    // rate jump.
    if (dt >= 0.5) {
      const double rate = static_cast<double>(completed - lastSampleBytes_) / dt;
      // Zero doubles as "no rate yet", so the next rate is taken whole. After that, 100 followed
      // by 200 gives 130.
      smoothedRate_ = smoothedRate_ == 0 ? rate : 0.7 * smoothedRate_ + 0.3 * rate;
      lastSample_ = now;
      lastSampleBytes_ = completed;
    }
  }
  constexpr int width = 30;
  const double fraction =
      total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 0;
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  const double eta =
      smoothedRate_ > 0 ? static_cast<double>(total - completed) / smoothedRate_ : NAN;
  // The carriage return redraws over the old bar, and the closing escape clears what a longer one
  // left behind.
  std::fprintf(out_, "\r[%s] %5.1f%%  %s / %s  %s/s  ETA %s\033[K", bar.c_str(), fraction * 100,
               humanBytes(completed).c_str(), humanBytes(total).c_str(),
               humanBytes(static_cast<std::int64_t>(smoothedRate_)).c_str(), duration(eta).c_str());
  std::fflush(out_);
  barOpen_ = true;
}

void ProgressDisplay::show(const ModelInstaller::Phase& phase) {
  // Must be compared before lastKind_ is overwritten. A change of phase gets past both the repeat
  // check and the one-second limit below.
  const bool changed = lastKind_ != phase.kind;
  lastKind_ = phase.kind;
  switch (phase.kind) {
    case Kind::checking:
      line("checking");
      break;
    case Kind::waitingForAnotherApp:
      line("waiting for another app");
      break;
    case Kind::verifying:
      line("verifying");
      break;
    case Kind::ready:
      line("ready " + phase.entry.string());
      break;
    case Kind::downloading: {
      if (terminal_) {
        drawBar(phase.completed, phase.total);
        break;
      }
      const auto now = Clock::now();
      const bool last = phase.completed == phase.total;
      if (phase.completed == lastCompleted_ && !changed) break;
      if (changed || last || !lastLine_ || now - *lastLine_ >= std::chrono::seconds(1)) {
        lastLine_ = now;
        lastCompleted_ = phase.completed;
        line("downloading " + std::to_string(phase.completed) + "/" + std::to_string(phase.total));
      }
      break;
    }
  }
}

}  // namespace ostrevo::models::tool
