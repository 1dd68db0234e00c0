// The real `quorvel` executable against a real server in this test process
// (a fake host on its main loop standing in for the page), found through
// XDG_DATA_HOME like the application's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/AgentServer.h"
#include "core/MainThread.h"
#include "tests/agent/AgentTestSupport.h"

namespace quorvel::agent {
namespace {

using namespace testing;
using Kind = PageCallResult::Kind;

// Two adjacent literals, joined at compile time, so QUORVEL_BUNDLE_DIR has to be a string literal.
const std::string kCommand = QUORVEL_BUNDLE_DIR "/Helpers/quorvel";

// Runs the command with a home of its own under a temporary folder. The server is declared after
// the host it is given, so it is destroyed first and never outlives it.
class QuorvelCommandTest : public ::testing::Test {
 protected:
  // Must agree with env(): the command finds this path by itself from XDG_DATA_HOME.
  std::string socketPath() const { return tmp.path() + "/data/Quorvel/agent.sock"; }
  void startServer() {
    server = std::make_unique<AgentServer>(host, socketPath());
    ASSERT_TRUE(server->start());
  }
  // Answers every page call with this text.
  void pageAnswers(std::string text) {
    // Captures the text by value, because the handler stays in the host after pageAnswers has
    // returned.
    host.onCall = [text](const std::string&, const std::string&,
                         std::function<void(PageCallResult)> done) {
      // The answer is posted to the main loop instead of given inside the call, so it arrives
      // later, as a page's would. The copy of done keeps the callback usable until then.
      core::postToMain([=] { done({Kind::string, text}); });
    };
  }
  std::vector<std::string> env() const {
    // The empty XDG_RUNTIME_DIR keeps the tester's own session folder out of the search, so the
    // data folder decides.
    return {"XDG_DATA_HOME=" + tmp.path() + "/data", "XDG_RUNTIME_DIR=", "HOME=" + tmp.path()};
  }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kCommand);
    return runProcess(args, env());
  }

  TempDir tmp;
  FakeHost host;
  std::unique_ptr<AgentServer> server;
};

TEST_F(QuorvelCommandTest, PrintsTheAnswerLineAndExitsByItsOutcome) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> page;  // none: the default page echoes the call
    // False takes the page away from the host, so the server has nobody to pass the call to.
    bool window;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"status"}, {}, true, 0, "{\"method\":\"status\",\"params\":[]}\n", ""},
      // Params are passed on compact, members in the order given.
      {{"find", "{ \"z\": 1,\n \"a\": [\"é\"] }"},
       {},
       true,
       0,
       "{\"method\":\"find\",\"params\":{\"z\":1,\"a\":[\"é\"]}}\n",
       ""},
      {{"count"}, "[1,2]", true, 0, "[1,2]\n", ""},
      {{"status"}, {}, false, 1, "", "quorvel: Quorvel has no window open.\n"},
      {{"chat"},
       R"({"ok":false,"error":"No such chat."})",
       true,
       1,
       "",
       "quorvel: No such chat.\n"},
      {{"chat"},
       R"({"ok":false,"error":{"code":"gone","message":"It’s gone."}})",
       true,
       1,
       "",
       "quorvel: It’s gone.\n"},
      {{"chat"},
       R"({"ok":true,"error":"not an error"})",
       true,
       0,
       "{\"ok\":true,\"error\":\"not an error\"}\n",
       ""},
  };
  startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The host serves the whole table, so its window and handler are set anew for each row.
    // Without the reset a row meant to get the echo would get the previous row's answer.
    host.page = c.window;
    host.onCall = nullptr;
    if (c.page) pageAnswers(*c.page);
    ProcessResult result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(QuorvelCommandTest, RefusesBadUsageWithoutConnecting) {
  startServer();
  // Each row is the full argument list after the command's name. The first has no method at all,
  // the one holding an empty string has a method without a name.
  const std::vector<std::string> cases[] = {
      {},
      {"status", "[1,"},
      {"status", "{'a':1}"},
      {"status", "[]", "extra"},
      {""},
      // Deeper than the server accepts (and deep enough to overflow the stack
      // if it were parsed into a tree and written out).
      {"status", std::string(50000, '[') + std::string(50000, ']')},
      {"status", std::string(513, '[') + std::string(513, ']')},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args[1] : ""));
    ProcessResult result = run(args);
    // 64 is EX_USAGE in sysexits.h, which scripts can tell from 1 for an error answer and 69 for
    // an application that can't be reached.
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
  }
  EXPECT_NE(run({"status", "[1,"}).err.find("PARAMS_JSON"), std::string::npos);
  EXPECT_EQ(run({}).err, "quorvel: no METHOD given\nTry 'quorvel --help' for more information.\n");
  // These braces are never closed and hold no member names, yet the message is about depth:
  // nesting is reported ahead of other faults in the text.
  EXPECT_EQ(run({"status", std::string(50000, '{')}).err,
            "quorvel: PARAMS_JSON nests arrays and objects more than 512 levels deep, more than "
            "Quorvel accepts.\n");
  // The server was running all along, so this shows that no refused command got through to the
  // page.
  EXPECT_TRUE(host.calls.empty());
  // At the bound it is sent: the request object itself is one more level.
  const std::string deepest = std::string(511, '[') + std::string(511, ']');
  // 511 arrays and the request object around them make 512 levels, the number the message names.
  ProcessResult atBound = run({"echo", deepest});
  EXPECT_EQ(atBound.status, 0) << atBound.err;
  EXPECT_EQ(atBound.out, "{\"method\":\"echo\",\"params\":" + deepest + "}\n");
}

TEST_F(QuorvelCommandTest, PrintsTheBundleVersion) {
  std::ifstream in(QUORVEL_BUNDLE_DIR "/Resources/info.json");
  const auto info = nlohmann::json::parse(in);
  // A missing member or one that isn't a string throws here and fails the test. No server is
  // started, since the version must be told without one.
  const std::string version = info.at("bundleVersion");
  ASSERT_FALSE(version.empty());
  ProcessResult result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "quorvel " + version + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(QuorvelCommandTest, SaysOnceOnATerminalThatThePersonIsBeingAsked) {
  startServer();
  // The person answers "Allow" as soon as the alert shows.
  host.onPresent = [](FakeHost::Presented& shown) {
    // Button 0 is the one that allows. The callback is copied into the posted task, because shown
    // is a reference that need not last until the task runs.
    core::postToMain([done = shown.done] { done(0); });
  };
  const std::string waiting = "Waiting for the person to answer in the Quorvel window…";
  ProcessResult terminal = runOnTerminal({kCommand, "chats"}, env());
  EXPECT_EQ(terminal.status, 0);
  std::string out = terminal.out;
  // A terminal turns each line feed into a carriage return and a line feed, so the returns are
  // dropped before comparing.
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(out, waiting + "\n{\n  \"method\": \"chats\",\n  \"params\": []\n}\n");
  // Consent given: nothing to wait for now.
  ProcessResult again = runOnTerminal({kCommand, "import", "[\"a\"]"}, env());
  // Another method is used on purpose: the consent given for the first call covers this one too.
  EXPECT_EQ(again.out.find(waiting), std::string::npos) << again.out;
  EXPECT_EQ(host.alerts.size(), 1u);
}

TEST_F(QuorvelCommandTest, NoWaitingLineOffATerminal) {
  startServer();
  host.onPresent = [](FakeHost::Presented& shown) {
    core::postToMain([done = shown.done] { done(0); });
  };
  ProcessResult result = run({"chats"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"method\":\"chats\",\"params\":[]}\n");
  EXPECT_EQ(result.err, "");
  // Proves that the person was really asked, so the empty error text above means a withheld line
  // and not a call that needed no consent.
  EXPECT_EQ(host.alerts.size(), 1u);
}

TEST_F(QuorvelCommandTest, WithoutTheAppSaysSoAndNamesTheSocket) {
  ProcessResult result = run({"status"});
  // 69 is EX_UNAVAILABLE in sysexits.h. No server was started in this test, so the socket doesn't
  // exist.
  EXPECT_EQ(result.status, 69);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Quorvel isn’t running"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(socketPath()), std::string::npos) << result.err;

  // Bad params are refused as such, not reported as a missing app.
  EXPECT_EQ(run({"status", "nope"}).status, 64);
}

TEST_F(QuorvelCommandTest, FindsTheSocketInTheRuntimeFolderOrElseTheDataFolder) {
  const std::string runtime = tmp.path() + "/run", data = tmp.path() + "/data";
  // The folder has to exist, because a runtime folder that doesn't is passed over for the data
  // folder, as the row with "/missing" expects.
  std::filesystem::create_directories(runtime);
  // With a FLATPAK_ID the socket moves under app/ and the id. The id "../x" would lead out of that
  // folder, so it is ignored and the plain runtime path is used.
  const struct {
    std::vector<std::string> env;
    std::string socket;
  } cases[] = {
      {{"XDG_RUNTIME_DIR=" + runtime}, runtime + "/Quorvel/agent.sock"},
      {{"XDG_RUNTIME_DIR="}, data + "/Quorvel/agent.sock"},
      {{"XDG_RUNTIME_DIR=run"}, data + "/Quorvel/agent.sock"},  // not absolute
      {{"XDG_RUNTIME_DIR=" + runtime + "/missing"}, data + "/Quorvel/agent.sock"},
      {{"XDG_RUNTIME_DIR=" + runtime, "FLATPAK_ID=com.ostrevo.quorvel.mac"},
       runtime + "/app/com.ostrevo.quorvel.mac/Quorvel/agent.sock"},
      {{"XDG_RUNTIME_DIR=" + runtime, "FLATPAK_ID=../x"}, runtime + "/Quorvel/agent.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.back());
    std::vector<std::string> env{"XDG_DATA_HOME=" + data, "HOME=" + tmp.path()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    // A row with one entry sets no FLATPAK_ID, so an empty one is added to keep the result
    // independent of where the tests run.
    if (c.env.size() == 1) env.push_back("FLATPAK_ID=");
    ProcessResult result = runProcess({kCommand, "help"}, env);
    EXPECT_EQ(result.status, 0);
    // The line feeds on both sides make the whole line match, so a longer path that merely
    // contains the expected one fails.
    EXPECT_NE(result.out.find("\nSocket: " + c.socket + "\n"), std::string::npos) << result.out;
  }
}

TEST_F(QuorvelCommandTest, HelpListsThePageMethodsWhenTheAppRuns) {
  // Without the application help still succeeds and just leaves out the list of methods.
  ProcessResult alone = run({"help"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.out.find("Usage: quorvel [OPTION]... METHOD [PARAMS_JSON]"), 0u);
  EXPECT_NE(alone.out.find(socketPath()), std::string::npos);

  startServer();
  // The descriptions start two spaces after the longest name. "status" has six letters, so "help"
  // is followed by four spaces, and "chats", which has no description, by none.
  const std::pair<std::string, std::string> answers[] = {
      // The shape of a method list: aligned lines.
      {R"([{"name":"status","about":"The page’s state."},{"name":"chats"},{"name":"help","about":"This list."}])",
       "  status  The page’s state.\n  chats\n  help    This list.\n"},
      // Any other shape is shown as the page sent it.
      {R"({"methods":["status","help"]})", "{\"methods\":[\"status\",\"help\"]}\n"},
  };
  for (const auto& [answer, listing] : answers) {
    // Cleared so that the count of one below holds for this round alone.
    host.calls.clear();
    pageAnswers(answer);
    ProcessResult result = run({"help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("Usage: quorvel [OPTION]... METHOD [PARAMS_JSON]"), 0u);
    const std::string tail = "\nMethods of the running app:\n" + listing;
    // Stops the test if the output is shorter than the tail, where the subtraction below would
    // wrap around and substr would throw.
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0], (std::pair<std::string, std::string>{"help", R"({"p":[]})"}));
  }
}

TEST_F(QuorvelCommandTest, IndentsTheAnswerOnATerminal) {
  startServer();
  pageAnswers(R"({"ok":true,"chats":[1],"name":"Zoë"})");
  ProcessResult result = runOnTerminal({kCommand, "status"}, env());
  std::string out = result.out;
  // The carriage returns come from the terminal, not from the command.
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(out, "{\n  \"ok\": true,\n  \"chats\": [\n    1\n  ],\n  \"name\": \"Zoë\"\n}\n");
}

TEST_F(QuorvelCommandTest, ARunAsAnotherUserGetsNoAnswer) {
  // Only root may switch to another user, so other testers skip this.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  startServer();
  // Opens the path to other users, so that the file permissions don't stop the command before it
  // connects. The refusal then has to come from the server, which closes the connection.
  openToEveryone(socketPath());
  ProcessResult result = runProcess({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", kCommand, "status"},
                                    env());
  EXPECT_EQ(result.status, 69);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("closed the connection without answering"), std::string::npos)
      << result.err;
  // The server turned the other user away before the page heard of the call.
  EXPECT_TRUE(host.calls.empty());
  // The same command as this user is served.
  EXPECT_EQ(run({"status"}).status, 0);
}

}  // namespace
}  // namespace quorvel::agent
