// The real application under its own Xvfb display and D-Bus session, with a
// temporary home whose XDG folders are its own. The application is unique per
// session bus, and key presses must reach this test's windows, not another
// test's: so each test gets a display and a bus of its own. Every process
// started here is ended in TearDown, by PID.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/agent/AgentTestSupport.h"

namespace quorvel::e2e {

inline const std::string kApp = QUORVEL_BUNDLE_DIR "/Quorvel";
inline const std::string kCommand = QUORVEL_BUNDLE_DIR "/Helpers/quorvel";
inline const std::string kArtifacts = QUORVEL_BINARY_DIR "/test-artifacts";

// The text's non-empty lines.
std::vector<std::string> linesOf(const std::string& text);

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string socketPath() const;

  // Starts the application and waits until its page answers.
  void startApp();

  // The `quorvel` command, and xdotool, against this test's display and bus.
  agent::testing::ProcessResult run(std::vector<std::string> args);
  agent::testing::ProcessResult xdotool(std::vector<std::string> args);
  // The ids of the application's windows.
  std::vector<std::string> windows();
  // Waits for a window that was not there before and returns its id.
  std::optional<std::string> newWindow(const std::vector<std::string>& before);
  // Presses keys into a window the way a person would: focus it, then type.
  void press(const std::string& window, const std::vector<std::string>& keys);
  // Presses keys into a window until `done`: a window that has only just
  // mapped may not have taken the focus yet and lose them, so while nothing
  // came of a press and `stillAsking` (the window still shows the same
  // question, so a second press cannot answer a later one), it presses again.
  bool pressUntil(const std::string& window, const std::vector<std::string>& keys,
                  const std::function<bool()>& done, const std::function<bool()>& stillAsking,
                  std::chrono::milliseconds limit);
  // Waits for the page to draw a frame. A window in the background under Xvfb
  // may get no frames, so it is brought to the front with the pointer over it
  // (at x, y), up to four times. The last `frame` answer.
  agent::testing::ProcessResult drawnFrame(const std::string& window, int x = 900, int y = 400);
  // A picture of the whole display, kept in the build's test artifacts.
  void screenshot(const std::string& name);

  agent::testing::TempDir tmp;
  std::vector<std::string> env;
  pid_t xvfb = -1, bus = -1, app = -1;
};

}  // namespace quorvel::e2e
