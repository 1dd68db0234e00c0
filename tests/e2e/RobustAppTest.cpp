// The application under signals and hostile Messages data, end to end: the
// real binary under its own Xvfb and bus with a temporary home, a person's
// keystrokes through xdotool, agents through the `quorvel` command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/fixtures/ChatDb.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class RobustAppTest : public AppFixture {
 protected:
  Json call(const std::string& method, const Json& params = Json::array()) {
    ProcessResult result = run({method, params.dump()});
    EXPECT_EQ(result.status, 0) << method << " " << params.dump() << ": " << result.err;
    Json answer = Json::parse(result.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << result.out;
    return answer;
  }

  std::string mainWindow() {
    std::string id;
    pumpUntil(
        [&] {
          auto found = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel"}).out);
          if (found.size() == 1) id = found[0];
          return !id.empty();
        },
        30s);
    return id;
  }

  // Sends the signal and waits for the application to end; its wait status.
  std::optional<int> signalAndWait(int signal) {
    ::kill(app, signal);
    int status = 0;
    const bool ended = pumpUntil([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 30s);
    if (!ended) return std::nullopt;
    app = -1;
    return status;
  }

  // The texts of a stored conversation's messages.
  std::vector<std::string> texts(const std::string& id) {
    std::vector<std::string> out;
    const Json opened = call("open", {id});
    for (const auto& m : opened["messages"]) out.push_back(m.value("text", ""));
    return out;
  }
};

// A message typed and sent with Return moments before the signal is in the
// conversation after a restart with the same home, and every signal a
// session or terminal sends ends the application the same clean way.
TEST_F(RobustAppTest, AnEditMadeJustBeforeASignalSurvivesTheRestart) {
  struct Case {
    int signal;
    std::chrono::milliseconds before;
  } cases[] = {{SIGTERM, 100ms}, {SIGTERM, 200ms}, {SIGINT, 100ms}, {SIGHUP, 100ms}};
  startApp();
  for (const auto& c : cases) {
    const std::string text = "Kept through signal " + std::to_string(c.signal) + " after " +
                             std::to_string(c.before.count()) + " ms";
    SCOPED_TRACE(text);
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty());
    const std::size_t before = call("list").size();
    press(window, {"ctrl+n"});
    ASSERT_TRUE(pumpUntil([&] { return call("list").size() == before + 1; }, 20s));
    const std::string id = call("list")[0].value("id", "");
    ASSERT_EQ(run({"frame"}).status, 0);  // drawn, and the composer has the keyboard
    xdotool({"type", "--delay", "20", text});
    xdotool({"key", "Return"});
    const auto typed = Clock::now();
    // The keystroke has reached the page once the list counts the message.
    ASSERT_TRUE(pumpUntil([&] { return call("list")[0].value("count", 0) == 1; }, 20s));
    std::this_thread::sleep_until(typed + c.before);  // the scenario: a signal this soon after
    auto status = signalAndWait(c.signal);
    ASSERT_TRUE(status) << "the application did not end on signal " << c.signal;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "; app log in " << tmp.path();
    EXPECT_FALSE(std::filesystem::exists(socketPath())) << "the socket file stayed behind";

    startApp();  // the next start works
    EXPECT_EQ(texts(id), std::vector<std::string>{text});
  }
}

}  // namespace
}  // namespace quorvel::e2e
