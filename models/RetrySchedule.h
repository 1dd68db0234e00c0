// RetrySchedule: how long to wait before a given attempt of a failed download.
//
// A schedule is an ordered list of waits. Attempt 1 gets the first wait, later
// attempts the following ones, and once the list runs out its last wait
// repeats for every further attempt. Attempts below 1 are treated as 1. An
// empty schedule waits 60 seconds for every attempt.
#pragma once

#include <chrono>
#include <vector>

namespace ostrevo::models {

class RetrySchedule {
 public:
  using Duration = std::chrono::duration<double>;

  RetrySchedule() = default;
  explicit RetrySchedule(std::vector<Duration> waits) : waits_(std::move(waits)) {}

  const std::vector<Duration>& waits() const { return waits_; }

  // The wait before attempt `attempt` (1-based).
  Duration delay(long long attempt) const;

  friend bool operator==(const RetrySchedule&, const RetrySchedule&) = default;

 private:
  std::vector<Duration> waits_;
};

}  // namespace ostrevo::models
