/*
 * Clamps the attempt number to a list index: with three waits, attempt 5 gives index 4, lowered to
 * 2.
 */
#include "models/RetrySchedule.h"

namespace ostrevo::models {

RetrySchedule::Duration RetrySchedule::delay(long long attempt) const {
  if (waits_.empty()) return std::chrono::seconds(60);
  long long index = attempt - 1;
  if (index < 0) index = 0;
  const auto last = static_cast<long long>(waits_.size()) - 1;
  if (index > last) index = last;
  return waits_[static_cast<size_t>(index)];
}

}  // namespace ostrevo::models
