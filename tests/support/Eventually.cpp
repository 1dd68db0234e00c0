/*
 * Waits by asking a condition again and again against a steady-clock deadline, turning the GLib
 * default main context between checks or just sleeping.
 */
#include "tests/support/Eventually.h"

#include <glib.h>

#include <thread>

namespace quorvel::testsupport {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so one that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Nothing ready: the condition may be waiting on another thread.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void pumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  // The clock is the condition here; the limit lies one second behind it, so 200ms is pumped under
  // a limit of 1200ms.
  pumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace quorvel::testsupport
