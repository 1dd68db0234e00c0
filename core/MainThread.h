// Main-thread posting.
//
// Everything the main thread owns is touched on the main thread only.
// Background work takes its inputs by value and posts its result back with
// postToMain. The main thread is the thread that runs the default GLib main
// context (the GTK main loop in the application, a GMainLoop in tests).
#pragma once

#include <chrono>
#include <functional>

namespace quorvel::core {

// Runs fn on the main context's thread, soon. Safe from any thread; the order
// of posts from one thread is kept.
void postToMain(std::function<void()> fn);

// Runs fn on the main context's thread after the delay.
void postToMainAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// True on the thread that owns the default main context.
bool onMainThread();

}  // namespace quorvel::core
