// The agent server over real Unix sockets, with a fake host on this test's
// GLib main loop standing in for the window and its page.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "agent/AgentProtocol.h"
#include "agent/AgentServer.h"
#include "core/MainThread.h"
#include "tests/agent/AgentTestSupport.h"

namespace quorvel::agent {
namespace {

using namespace testing;
using Kind = PageCallResult::Kind;

const std::string kInvalidLine =
    R"({"ok":false,"error":{"code":"invalid","message":"Each line is a JSON object: {\"method\": \"status\", \"params\": []}."}})";
const std::string kTooLong =
    R"({"ok":false,"error":{"code":"invalid","message":"A request line may be at most 16777216 bytes long (16 MiB)."}})";
const std::string kNoWindow =
    R"({"ok":false,"error":{"code":"not_ready","message":"Quorvel has no window open."}})";
const std::string kStillStarting =
    R"({"ok":false,"error":{"code":"not_ready","message":"Quorvel is still starting."}})";
const std::string kDenied =
    R"({"ok":false,"error":{"code":"denied","message":"The person didn't let agents read Messages this time. They can allow it the next time you ask."}})";

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = tmp.path() + "/Quorvel/agent.sock";
    server = std::make_unique<AgentServer>(host, path);
    ASSERT_TRUE(server->start());
  }
  void TearDown() override { server.reset(); }

  // One request on a fresh connection.
  std::optional<std::string> ask(const std::string& line) {
    Client client(path);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(line + "\n"));
    return client.readLine();
  }

  TempDir tmp;
  std::string path;
  FakeHost host;
  std::unique_ptr<AgentServer> server;
};

TEST_F(AgentServerTest, StatusRoundTripsThePageAnswerVerbatim) {
  const std::string answer = R"({"ok":true,"state":{"chats":0,"title":"Café"}} )";
  host.onCall = [&](const std::string&, const std::string&,
                    std::function<void(PageCallResult)> done) {
    core::postToMain([=] { done({Kind::string, answer}); });
  };
  Client client(path);
  ASSERT_TRUE(client.send(R"({"method":"status","params":[]})"
                          "\n"));
  EXPECT_EQ(client.readLine(), answer);
  EXPECT_FALSE(client.hasData());
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0], (std::pair<std::string, std::string>{"status", R"({"p":[]})"}));
  EXPECT_TRUE(host.alerts.empty());
}

TEST_F(AgentServerTest, PageReceivesTheParamsTheClientSent) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"status"})", R"({"p":[]})"},
      {R"({"method":"status","params":null})", R"({"p":null})"},
      {R"({"params":{"z":[1,"two"],"a":false},"method":"find"})",
       R"({"p":{"z":[1,"two"],"a":false}})"},
  };
  for (const auto& [line, params] : cases) {
    host.calls.clear();
    EXPECT_TRUE(ask(line).has_value()) << line;
    ASSERT_EQ(host.calls.size(), 1u) << line;
    EXPECT_EQ(host.calls[0].second, params);
  }
}

TEST_F(AgentServerTest, LinesOfOneWriteAreAnsweredInOrder) {
  // The first answer comes late: order must come from the connection, not luck.
  host.onCall = [&](const std::string& method, const std::string& params,
                    std::function<void(PageCallResult)> done) {
    auto delay = method == "first" ? std::chrono::milliseconds(200) : std::chrono::milliseconds(0);
    core::postToMainAfter(delay, [=] { done({Kind::string, FakeHost::echo(method, params)}); });
  };
  Client client(path);
  ASSERT_TRUE(client.send("{\"method\":\"first\",\"params\":[1]}\n{\"method\":\"second\"}\n\n"));
  EXPECT_EQ(client.readLine(), R"({"method":"first","params":[1]})");
  EXPECT_EQ(client.readLine(), R"({"method":"second","params":[]})");
  EXPECT_EQ(client.readLine(), kInvalidLine);
}

TEST_F(AgentServerTest, ALineSplitOverWritesIsAnsweredOnceAfterItsLineFeed) {
  Client client(path);
  for (const char* piece : {"{\"meth", "od\":\"sta", "tus\",\"params\":[\"a b\"]}"}) {
    ASSERT_TRUE(client.send(piece));
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_FALSE(client.hasData());
  }
  ASSERT_TRUE(client.send("\n"));
  EXPECT_EQ(client.readLine(), R"({"method":"status","params":["a b"]})");
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_FALSE(client.hasData());
}

TEST_F(AgentServerTest, ErrorsOfTheShellAndOfThePage) {
  struct Case {
    std::string line;
    bool page;
    std::optional<PageCallResult> result;  // none: the page drops the call
    std::string expected;
  };
  const Case cases[] = {
      {"", true, {}, kInvalidLine},
      {"not json", true, {}, kInvalidLine},
      {R"({"method":""})", true, {}, kInvalidLine},
      {R"({"method":"status"})", false, {}, kNoWindow},
      // No window: not even a consent method asks the person.
      {R"({"method":"chats"})", false, {}, kNoWindow},
      {R"({"method":"status"})", true, PageCallResult{Kind::notString, {}}, kStillStarting},
      {R"({"method":"status"})", true, PageCallResult{Kind::failed, "TypeError: x is undefined"},
       R"({"ok":false,"error":{"code":"failed","message":"TypeError: x is undefined"}})"},
      {R"({"method":"status"})", true, std::nullopt,
       R"({"ok":false,"error":{"code":"failed","message":"Quorvel couldn’t answer this request."}})"},
      {R"({"method":"status"})", true, PageCallResult{Kind::string, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + (c.page ? " (page)" : " (no page)"));
    host.page = c.page;
    host.onCall = [&](const std::string&, const std::string&,
                      std::function<void(PageCallResult)> done) {
      if (!c.result) return;  // dropped unanswered
      core::postToMain([=] { done(*c.result); });
    };
    EXPECT_EQ(ask(c.line), c.expected);
  }
  EXPECT_TRUE(host.alerts.empty());
}

TEST_F(AgentServerTest, WaitingConnectionsShareOneAlertAndAllowIsRemembered) {
  Client chats(path), import(path);
  ASSERT_TRUE(chats.send(R"({"method":"chats","params":[]})"
                         "\n"));
  ASSERT_TRUE(pumpUntil([&] { return host.alerts.size() == 1; }));
  ASSERT_TRUE(import.send(R"({"method":"import","params":["chat-1"]})"
                          "\n"));
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(host.alerts.size(), 1u);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(chats.hasData());
  EXPECT_FALSE(import.hasData());
  EXPECT_EQ(host.alerts[0].alert.message, "Let agents read Messages?");
  EXPECT_EQ(host.alerts[0].alert.buttons, (std::vector<std::string>{"Allow", "Don’t Allow"}));

  host.alerts[0].done(0);
  EXPECT_EQ(chats.readLine(), R"({"method":"chats","params":[]})");
  EXPECT_EQ(import.readLine(), R"({"method":"import","params":["chat-1"]})");
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].first, "chats");  // resumed in arrival order
  EXPECT_EQ(host.calls[1].first, "import");

  EXPECT_EQ(ask(R"({"method":"sync"})"), R"({"method":"sync","params":[]})");
  EXPECT_EQ(host.alerts.size(), 1u);
}

TEST_F(AgentServerTest, AClientThatAsksIsToldWhileConsentIsAwaited) {
  Client asks(path), plain(path);
  ASSERT_TRUE(asks.send(R"({"method":"chats","notices":true})"
                        "\n"));
  ASSERT_TRUE(pumpUntil([&] { return host.alerts.size() == 1; }));
  EXPECT_EQ(asks.readLine(), kConsentNotice);
  ASSERT_TRUE(plain.send(R"({"method":"import"})"
                         "\n"));
  host.alerts[0].done(0);
  EXPECT_EQ(asks.readLine(), R"({"method":"chats","params":[]})");
  // The client that did not ask gets its one line only.
  EXPECT_EQ(plain.readLine(), R"({"method":"import","params":[]})");
  // Consent known: nothing to wait for, no notice.
  EXPECT_EQ(ask(R"({"method":"sync","notices":true})"), R"({"method":"sync","params":[]})");
  EXPECT_EQ(host.alerts.size(), 1u);
}

// A page method that tells progress before it answers.
class ProgressHost : public FakeHost {
 public:
  std::function<void()> callPageWithProgress(const std::string& method, const std::string& params,
                                             std::function<void(std::string)> progress,
                                             std::function<void(PageCallResult)> done) override {
    progress("1%");
    progress("two\nlines");
    callPage(method, params, std::move(done));
    return {};
  }
};

TEST(AgentServerProgress, ProgressLinesReachOnlyAClientThatAsks) {
  TempDir tmp;
  const std::string path = tmp.path() + "/Quorvel/agent.sock";
  ProgressHost host;
  AgentServer server(host, path);
  ASSERT_TRUE(server.start());
  Client asks(path);
  ASSERT_TRUE(asks.send(R"({"method":"installModel","notices":true})"
                        "\n"));
  EXPECT_EQ(asks.readLine(), std::string(kProgressNotice) + "1%");
  EXPECT_EQ(asks.readLine(), std::string(kProgressNotice) + "two lines");
  EXPECT_EQ(asks.readLine(), R"({"method":"installModel","params":[]})");
  Client plain(path);
  ASSERT_TRUE(plain.send(R"({"method":"installModel"})"
                         "\n"));
  EXPECT_EQ(plain.readLine(), R"({"method":"installModel","params":[]})");
}

TEST_F(AgentServerTest, DontAllowIsNotRemembered) {
  for (int answer : {1, -1}) {
    SCOPED_TRACE(answer);
    Client client(path);
    ASSERT_TRUE(client.send(R"({"method":"chats"})"
                            "\n"));
    std::size_t shown = host.alerts.size();
    ASSERT_TRUE(pumpUntil([&] { return host.alerts.size() == shown + 1 && shown < 3; }));
    host.alerts.back().done(answer);
    EXPECT_EQ(client.readLine(), kDenied);
  }
  EXPECT_EQ(host.alerts.size(), 2u);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(AgentServerTest, StoppingWithTheAlertOpenClosesTheWaitingConnection) {
  Client client(path);
  ASSERT_TRUE(client.send(R"({"method":"chats"})"
                          "\n"));
  ASSERT_TRUE(pumpUntil([&] { return host.alerts.size() == 1; }));
  server.reset();  // must neither hang nor leak the waiting request
  EXPECT_EQ(client.readLine(), std::nullopt);
  EXPECT_FALSE(Client(path).connected());  // nothing listens any more
}

TEST_F(AgentServerTest, ALineOverTheBoundIsRefusedAndTheConnectionClosed) {
  host.onCall = [&](const std::string&, const std::string& params,
                    std::function<void(PageCallResult)> done) {
    done({Kind::string, std::to_string(params.size())});
  };
  // A request exactly at the bound is served.
  const std::string head = R"({"method":"big","params":[")", tail = R"("]})";
  std::string line = head + std::string(kMaxLineBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), kMaxLineBytes);
  Client client(path);
  ASSERT_TRUE(client.send(line + "\n"));
  EXPECT_EQ(client.readLine(), std::to_string(kMaxLineBytes - head.size() - tail.size() + 10));

  // One byte more and no line feed: refused, naming the limit, then end of file.
  ASSERT_TRUE(client.send(std::string(kMaxLineBytes + 1, 'y')));
  EXPECT_EQ(client.readLine(), kTooLong);
  EXPECT_EQ(client.readLine(), std::nullopt);
  EXPECT_EQ(host.calls.size(), 1u);
}

TEST_F(AgentServerTest, AClientGoneBeforeItsAnswerDoesNotHurtTheServer) {
  // Writing to a closed peer must not raise SIGPIPE (it would end this process).
  host.onCall = [&](const std::string& m, const std::string& p,
                    std::function<void(PageCallResult)> done) {
    core::postToMainAfter(std::chrono::milliseconds(100), [=] {
      done({Kind::string, FakeHost::echo(m, p)});
    });
  };
  {
    Client client(path);
    ASSERT_TRUE(client.send(std::string(R"({"method":"a"})"
                                        "\n") +
                            R"({"method":"b"})"
                            "\n"));
  }
  ASSERT_TRUE(pumpUntil([&] { return host.calls.size() >= 1; }));
  pumpFor(std::chrono::milliseconds(400));
  // The failed write closed the connection: its second line is never handled.
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].first, "a");
  EXPECT_EQ(ask(R"({"method":"c"})"), R"({"method":"c","params":[]})");
}

TEST_F(AgentServerTest, AcceptingGoesOnAfterTheDescriptorTableWasFull) {
  captureLogs();
  // One request first, on a connection kept open (its descriptors stay
  // taken; none frees up later), so that everything made on first use (the
  // main context's wakeup descriptor, the threads, the sanitizers' own files)
  // is there before the table is full.
  Client warm(path);
  ASSERT_TRUE(warm.send(R"({"method":"first"})"
                        "\n"));
  EXPECT_EQ(warm.readLine(), R"({"method":"first","params":[]})");
  // The table is made full but for one slot, which the client's socket takes:
  // the server's accept then finds no descriptor free.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int spare = ::dup(0);
  ASSERT_GE(spare, 0);
  rlimit full{static_cast<rlim_t>(spare) + 1, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  ::close(spare);
  Client client(path);
  if (!client.connected()) ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(R"({"method":"status"})"
                          "\n"));
  const bool failed = pumpUntil([] {
    for (const auto& line : capturedLogs())
      if (line == "quorvel agent: can't accept now; retrying") return true;
    return false;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failed) << "accept never failed";
  // The same connection is served once descriptors are free again, and so
  // are new ones.
  EXPECT_EQ(client.readLine(), R"({"method":"status","params":[]})");
  EXPECT_EQ(ask(R"({"method":"again"})"), R"({"method":"again","params":[]})");
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(AgentServerStart, DirectoryIsPrivateAndAStaleFileIsReplaced) {
  TempDir tmp;
  FakeHost host;
  const std::string dir = tmp.path() + "/data/Quorvel", path = dir + "/agent.sock";
  // A directory left too open, and a file where the socket goes.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(path) << "left over";

  AgentServer server(host, path);
  // The socket's mode does not come from the process umask, which stays as it was.
  const mode_t umaskBefore = ::umask(0);
  const bool started = server.start();
  EXPECT_EQ(::umask(umaskBefore), 0u);
  ASSERT_TRUE(started);
  EXPECT_TRUE(server.start());  // once only; the second call changes nothing
  EXPECT_EQ(modeOf(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  Client client(path);
  ASSERT_TRUE(client.send(R"({"method":"status"})"
                          "\n"));
  EXPECT_EQ(client.readLine(), R"({"method":"status","params":[]})");
}

TEST(AgentServerStart, RemovesOnlyTheSocketFileItBound) {
  TempDir tmp;
  FakeHost host;
  const std::string path = tmp.path() + "/Quorvel/agent.sock";
  AgentServer first(host, path);
  ASSERT_TRUE(first.start());
  // A second copy took the path meanwhile: the first one's quit leaves it.
  std::filesystem::rename(path, path + ".old");
  AgentServer second(host, path);
  ASSERT_TRUE(second.start());
  first.removeSocketFile();
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  second.removeSocketFile();
  struct stat info {};
  EXPECT_NE(::lstat(path.c_str(), &info), 0);
  // Nothing to remove for a server that never listened.
  std::ofstream(path) << "someone else's";
  AgentServer idle(host, path);
  idle.removeSocketFile();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(AgentServerStart, SocketPathsPastTheAddressLimitAreRefused) {
  captureLogs();
  for (std::size_t length : {std::size_t{107}, std::size_t{108}}) {
    SCOPED_TRACE(length);
    TempDir tmp;
    FakeHost host;
    std::string dir = tmp.path() + "/";
    dir += std::string(length - dir.size() - std::string("/agent.sock").size(), 'd');
    const std::string path = dir + "/agent.sock";
    ASSERT_EQ(path.size(), length);
    auto logsBefore = capturedLogs().size();
    AgentServer server(host, path);
    bool started = server.start();
    auto logs = capturedLogs();
    if (length == 107) {
      EXPECT_TRUE(started);
      EXPECT_TRUE(S_ISSOCK(modeOf(path)));
      EXPECT_EQ(logs.size(), logsBefore);
    } else {
      EXPECT_FALSE(started);
      struct stat info {};
      EXPECT_NE(::lstat(path.c_str(), &info), 0);
      ASSERT_GT(logs.size(), logsBefore);
      EXPECT_EQ(logs.back(), "quorvel agent: socket path too long");
    }
  }
}

TEST(AgentServerStart, NoListeningWhereTheSocketCannotBeBound) {
  captureLogs();
  TempDir tmp;
  FakeHost host;
  // The socket's directory is a regular file.
  std::ofstream(tmp.path() + "/Quorvel") << "not a folder";
  AgentServer server(host, tmp.path() + "/Quorvel/agent.sock");
  EXPECT_FALSE(server.start());
  ASSERT_FALSE(capturedLogs().empty());
  EXPECT_EQ(capturedLogs().back(), "quorvel agent: can't listen");
}

TEST(AgentServerStart, NoServerWhenNoSocketCanBeMade) {
  TempDir tmp;
  // In a child whose descriptor limit is already used up, socket() fails.
  pid_t pid = ::fork();
  if (pid == 0) {
    captureLogs();
    FakeHost host;
    AgentServer server(host, tmp.path() + "/Quorvel/agent.sock");
    int lowest = ::dup(0);
    if (lowest < 0) ::_exit(3);
    ::close(lowest);
    rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    bool started = server.start();
    auto logs = capturedLogs();
    ::_exit(!started && !logs.empty() && logs.back() == "quorvel agent: no socket" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat info {};
  EXPECT_NE(::lstat((tmp.path() + "/Quorvel/agent.sock").c_str(), &info), 0);
}

// A child process connects as the given user and reports what it got back:
// 0 an answer line, 1 end of file with nothing written, 2 anything else.
int peerAs(uid_t uid, gid_t gid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::getuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(3);
    Client client(path);
    if (!client.connected()) ::_exit(4);
    const char line[] = "{\"method\":\"status\"}\n";
    // The server may have closed already: no SIGPIPE, and a failed send still
    // means nothing came back.
    ::send(client.fd(), line, sizeof line - 1, MSG_NOSIGNAL);
    char buffer[4096];
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(client.fd(), buffer + total, sizeof buffer - total);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      if (buffer[total - 1] == '\n') ::_exit(0);
    }
    ::_exit(total == 0 ? 1 : 2);
  }
  int status = -1;
  pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AgentServerTest, APeerOfAnotherUserIsClosedWithNothingWritten) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // Open the file modes so that only the peer check stands in the way.
  openToEveryone(path);
  EXPECT_EQ(peerAs(::getuid(), ::getgid(), path), 0);
  EXPECT_EQ(peerAs(65534, 65534, path), 1);
  EXPECT_EQ(host.calls.size(), 1u);
}

}  // namespace
}  // namespace quorvel::agent

namespace quorvel::agent {
namespace {

using namespace testing;

// A page whose calls answer only when told, and that counts cancellations.
class SlowPage : public FakeHost {
 public:
  std::vector<std::function<void(PageCallResult)>> waiting;
  int cancelled = 0;
  std::function<void()> callPageCancellable(const std::string& method, const std::string& params,
                                            std::function<void(PageCallResult)> done) override {
    calls.emplace_back(method, params);
    waiting.push_back(std::move(done));
    return [this] { ++cancelled; };
  }
};

TEST(AgentServerHangUp, AClientThatHangsUpCallsOffItsPageCallAndOneThatOnlyStopsWritingDoesNot) {
  TempDir tmp;
  SlowPage page;
  const std::string path = tmp.path() + "/Quorvel/agent.sock";
  AgentServer server(page, path);
  ASSERT_TRUE(server.start());

  Client gone(path);
  ASSERT_TRUE(gone.send(R"({"method":"render","params":["c_1"]})"
                        "\n"));
  ASSERT_TRUE(pumpUntil([&] { return page.waiting.size() == 1; }));
  gone.close();
  EXPECT_TRUE(pumpUntil([&] { return page.cancelled == 1; }, 10s)) << "the page was never told";

  // A client that takes notices (as `quorvel` does) is called off the same way.
  Client told(path);
  ASSERT_TRUE(told.send(R"({"method":"render","params":["c_3"],"notices":true})"
                        "\n"));
  ASSERT_TRUE(pumpUntil([&] { return page.waiting.size() == 2; }));
  told.close();
  EXPECT_TRUE(pumpUntil([&] { return page.cancelled == 2; }, 10s)) << "the page was never told";

  // Half-closed: it still waits for its answer, and gets it.
  Client waiting(path);
  ASSERT_TRUE(waiting.send(R"({"method":"render","params":["c_2"]})"
                           "\n"));
  ASSERT_TRUE(pumpUntil([&] { return page.waiting.size() == 3; }));
  ::shutdown(waiting.fd(), SHUT_WR);
  pumpFor(std::chrono::milliseconds(500));
  EXPECT_EQ(page.cancelled, 2);
  page.waiting[2]({PageCallResult::Kind::string, R"({"png":""})"});
  EXPECT_EQ(waiting.readLine(), R"({"png":""})");
  // Late answers to the calls that were called off go nowhere, harmlessly.
  page.waiting[0]({PageCallResult::Kind::string, "{}"});
  page.waiting[1]({PageCallResult::Kind::string, "{}"});
  pumpFor(std::chrono::milliseconds(100));
}

TEST(AgentServerStop, StopRemovesItsOwnSocketFileButNotAReplacement) {
  TempDir tmp;
  FakeHost host;
  const std::string path = tmp.path() + "/Quorvel/agent.sock";
  {
    AgentServer server(host, path);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(std::filesystem::exists(path));
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    Client late(path);
    EXPECT_FALSE(late.connected());
    EXPECT_FALSE(server.start());  // stopped for good
  }
  // Another copy of the application replaced the file: it stays.
  AgentServer first(host, path);
  ASSERT_TRUE(first.start());
  AgentServer second(host, path);
  ASSERT_TRUE(second.start());
  first.stop();
  EXPECT_TRUE(std::filesystem::exists(path));
  Client client(path);
  ASSERT_TRUE(client.send(R"({"method":"status"})"
                          "\n"));
  EXPECT_EQ(client.readLine(), R"({"method":"status","params":[]})");
}

}  // namespace
}  // namespace quorvel::agent
