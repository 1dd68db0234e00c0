// The real application under its own Xvfb display and D-Bus session, with a
// temporary home, driven only as agents drive it: through the socket, the
// `quorvel` command, and key presses into the consent alert.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"

namespace quorvel::agent {
namespace {

using namespace testing;
using Json = nlohmann::json;

using e2e::kApp;
using e2e::kCommand;

class AgentAppTest : public e2e::AppFixture {};

// The page's state, less the activation count, which the window manager's
// focus changes may move between two requests.
Json stateOf(const std::string& line) {
  Json state = Json::parse(line, nullptr, false);
  if (state.is_object()) state.erase("active");
  return state;
}

Json errorOf(const std::optional<std::string>& line) {
  if (!line) return Json();
  Json answer = Json::parse(*line, nullptr, false);
  if (!answer.is_object() || answer.value("ok", true)) return Json();
  return answer["error"];
}

TEST_F(AgentAppTest, StatusRoundTripsThePageJson) {
  startApp();
  ProcessResult command = run({"status"});
  ASSERT_EQ(command.status, 0) << command.err;
  Json state = Json::parse(command.out);
  EXPECT_EQ(state["shell"], "mac");  // set by the bridge script in this shell
  EXPECT_TRUE(state["loadedAt"].is_number());
  EXPECT_EQ(state["commands"], 0);

  // Straight through the socket: the page's JSON text as JSON.stringify wrote
  // it, one line per request.
  Client client(socketPath());
  ASSERT_TRUE(client.send(R"({"method":"status","params":[]})"
                          "\n"
                          R"({"method":"status"})"
                          "\n"));
  for (int i = 0; i < 2; ++i) {
    std::string line = client.readLine().value_or("");
    EXPECT_EQ(line, nlohmann::ordered_json::parse(line, nullptr, false).dump());
    EXPECT_EQ(stateOf(line), stateOf(command.out));
  }

  // A line split over writes is answered once, after its line feed.
  ASSERT_TRUE(client.send(R"({"method":"sta)"));
  pumpFor(300ms);
  EXPECT_FALSE(client.hasData());
  ASSERT_TRUE(client.send("tus\"}\n"));
  EXPECT_EQ(stateOf(client.readLine().value_or("")), stateOf(command.out));
  pumpFor(300ms);
  EXPECT_FALSE(client.hasData());

  // help lists the page's own methods.
  ProcessResult help = run({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\nMethods of the running app:\n  status  "), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("\n  help    "), std::string::npos) << help.out;

  // The page's own failure comes back as `failed` with its message.
  ProcessResult unknown = run({"nonesuch", "[1]"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nonesuch"), std::string::npos) << unknown.err;

  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((tmp.path() + "/run/Quorvel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(AgentAppTest, OneConsentAlertForTwoWaitingConnectionsAllowedByKeyPress) {
  startApp();
  auto before = windows();
  Client chats(socketPath()), import(socketPath());
  ASSERT_TRUE(chats.send(R"({"method":"chats","params":[]})"
                         "\n"));
  auto alert = newWindow(before);
  ASSERT_TRUE(alert) << "no consent alert appeared";
  ASSERT_TRUE(import.send(R"({"method":"import","params":["chat-1"]})"
                          "\n"));
  pumpFor(1s);
  EXPECT_EQ(windows().size(), before.size() + 1);  // still the one alert
  EXPECT_FALSE(chats.hasData());
  EXPECT_FALSE(import.hasData());
  screenshot("agent-consent-alert.png");

  press(*alert, {"Return"});  // the default button: Allow
  // This home has no Messages database: the reader's refusal shows the call got through.
  for (auto* client : {&chats, &import}) {
    Json error = errorOf(client->readLine());
    EXPECT_EQ(error["code"], "failed");
    EXPECT_NE(error.value("message", "").find("noAccess"), std::string::npos) << error;
  }
  ASSERT_TRUE(pumpUntil([&] { return windows().size() == before.size(); }, 30s));

  // Remembered until quit: no alert this time.
  ProcessResult sync = run({"sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_NE(sync.err.find("sync takes"), std::string::npos) << sync.err;
  EXPECT_EQ(windows().size(), before.size());
}

TEST_F(AgentAppTest, DontAllowIsAnsweredDeniedAndAskedAgain) {
  startApp();
  auto before = windows();
  {
    Client chats(socketPath());
    ASSERT_TRUE(chats.send(R"({"method":"chats"})"
                           "\n"));
    auto alert = newWindow(before);
    ASSERT_TRUE(alert);
    press(*alert, {"Escape"});  // closing the alert is no consent
    EXPECT_EQ(errorOf(chats.readLine())["code"], "denied");
  }
  ASSERT_TRUE(pumpUntil([&] { return windows().size() == before.size(); }, 30s));
  Client again(socketPath());
  ASSERT_TRUE(again.send(R"({"method":"chats"})"
                         "\n"));
  auto alert = newWindow(before);
  ASSERT_TRUE(alert) << "the second request did not ask again";
  press(*alert, {"Return"});
  EXPECT_EQ(errorOf(again.readLine())["code"], "failed");
}

TEST_F(AgentAppTest, ACommandRunAsAnotherUserIsDisconnected) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  startApp();
  openToEveryone(socketPath());
  std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                "--clear-groups",   kCommand,         "status"};
  ProcessResult other = runProcess(args, env);
  EXPECT_EQ(other.status, 69);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("closed the connection without answering"), std::string::npos)
      << other.err;
  EXPECT_EQ(run({"status"}).status, 0);
}

TEST_F(AgentAppTest, LaunchCheckModeCreatesNoSocket) {
  const std::string check = tmp.path() + "/check";
  std::filesystem::create_directories(check);
  env.push_back("QUORVEL_LAUNCH_CHECK=" + check);
  app = spawnProcess({kApp}, env, tmp.path() + "/app.log");
  ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(check + "/launched"); }, 120s));
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data/Quorvel/agent.sock"));
  EXPECT_EQ(run({"status"}).status, 69);
}

}  // namespace
}  // namespace quorvel::agent
