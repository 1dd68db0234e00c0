// Waiting for a condition in tests: with the default GLib main context running
// (for work that answers on the main loop), or plainly polled (for other
// processes and threads). The limits are generous: they are there so a broken
// build fails instead of hanging, never to time anything.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel::testsupport {

using namespace std::chrono_literals;

// Runs the default main context until done() holds; false after the limit.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s);

// Runs the default main context for a while, to give something that must not
// happen its chance to.
void pumpFor(std::chrono::milliseconds span);

// Polls done() without a main loop until it holds; false after the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s);

}  // namespace quorvel::testsupport
