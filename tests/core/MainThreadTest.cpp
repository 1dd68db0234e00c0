/*
 * Runs a GLib main loop in each test and checks that posted functions run on its thread, in order
 * and not too early.
 */
#include "core/MainThread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quorvel::core;

TEST(MainThread, PostsFromWorkersRunOnTheMainLoopInOrder) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<int> seen;
  // Needs no lock, like the list above: only functions run by the main loop touch them.
  bool allOnMain = true;
  std::thread worker([&] {
    EXPECT_FALSE(onMainThread());
    for (int i = 0; i < 100; ++i) {
      postToMain([&, i] {
        allOnMain = allOnMain && onMainThread();
        seen.push_back(i);
        if (i == 99) g_main_loop_quit(loop);
      });
    }
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(allOnMain);
}

TEST(MainThread, DelayedPostWaitsAtLeastItsDelay) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const gint64 start = g_get_monotonic_time();
  gint64 ranAt = 0;
  postToMainAfter(std::chrono::milliseconds(50), [&] {
    ranAt = g_get_monotonic_time();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  // The monotonic clock counts microseconds, so 50 ms is 50 * 1000; there is no upper bound.
  EXPECT_GE(ranAt - start, 50 * 1000);
}
