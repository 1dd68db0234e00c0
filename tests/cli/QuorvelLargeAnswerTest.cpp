// The real `quorvel` executable reading 100 MiB answers from a stand-in
// server written here: a plain Unix socket that reads the request line and
// writes what each test scripts, so that an answer can also stop half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/Base64.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/Files.h"

namespace quorvel::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kCommand = QUORVEL_BUNDLE_DIR "/Helpers/quorvel";
constexpr std::size_t kMiB = 1024 * 1024;

using quorvel::testsupport::entryNames;
using quorvel::testsupport::fileContents;

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(5);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), kMiB), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Listens where the command looks for the application (under both the data
// and the runtime folder) and runs `script` for each connection once its
// request line has arrived; the connection closes when the script returns.
class StandInServer {
 public:
  using Script = std::function<void(int fd)>;

  StandInServer(const std::vector<std::string>& paths, Script script) : script_(std::move(script)) {
    for (const auto& path : paths) {
      fs::create_directories(fs::path(path).parent_path());
      ::unlink(path.c_str());  // an earlier stand-in's
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 4) != 0)
        throw std::runtime_error("stand-in server: cannot listen at " + path);
      listeners_.push_back(fd);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : listeners_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string lastRequest() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        while (request.find('\n') == std::string::npos) {
          const ssize_t n = ::read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          request_ = request.substr(0, request.find('\n'));
        }
        script_(client);
        ::close(client);
      }
    }
  }

  Script script_;
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

class QuorvelLargeAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out()); }
  std::string out() const { return tmp.path() + "/out"; }
  std::vector<std::string> socketPaths() const {
    return {tmp.path() + "/data/Quorvel/agent.sock", tmp.path() + "/run/Quorvel/agent.sock"};
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + tmp.path() + "/data", "XDG_RUNTIME_DIR=" + tmp.path() + "/run",
            "HOME=" + tmp.path()};
  }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kCommand);
    return runProcess(args, env());
  }

  TempDir tmp;
};

TEST_F(QuorvelLargeAnswerTest, WritesA100MiBAnswerToTheFileOrRefusesItWhole) {
  const std::string video = randomBytes(75 * kMiB);
  const std::string text = core::encodeBase64(video);
  ASSERT_EQ(text.size(), 100 * kMiB);
  const std::string file = out() + "/chat.mp4";
  struct Case {
    std::string tail;  // what follows the base64 digits in the answer
    int status;
    bool written;
    std::string out, err;  // err: a part of it
  };
  const Case cases[] = {
      {"\",\"frames\":60,\"seconds\":2}\n", 0, true, "{\"frames\":60,\"seconds\":2}\n", ""},
      // One stray character at the very end spoils it all.
      {"!\",\"frames\":60}\n", 1, false, "", "\"mp4\" member isn’t base64; nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::ofstream(file) << "an older video";
    StandInServer server(socketPaths(), [&](int fd) {
      sendAll(fd, "{\"mp4\":\"") && sendAll(fd, text) && sendAll(fd, c.tail);
    });
    ProcessResult result = run({"-o", file, "video", "[\"c1\"]"});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    if (c.err.empty()) EXPECT_EQ(result.err, "");
    if (c.written)
      EXPECT_TRUE(fileContents(file) == video) << "the file differs from the answer's bytes";
    else
      EXPECT_EQ(fileContents(file), "an older video");
    EXPECT_EQ(entryNames(out()), std::set<std::string>{"chat.mp4"});
    EXPECT_EQ(server.lastRequest(), R"({"method":"video","params":["c1"],"notices":true})");
  }
}

TEST_F(QuorvelLargeAnswerTest, PrintsA100MiBAnswerUnchanged) {
  const std::string line =
      "{\"png\":\"" + std::string(100 * kMiB, 'A') + "\",\"width\":1170,\"height\":2532}\n";
  StandInServer server(socketPaths(), [&](int fd) { sendAll(fd, line); });
  ProcessResult result = run({"render", "[\"c1\"]"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.size(), line.size());
  EXPECT_TRUE(result.out == line) << "the printed answer differs from the one sent";
}

// Notes writes to the files of a folder from its creation on, so that a
// test can wait for one without polling on a clock.
class WriteWatch {
 public:
  explicit WriteWatch(const std::string& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY);
  }
  ~WriteWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool waitForAWrite() {
    pollfd fd{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&fd, 1, 60000) == 1;
  }

 private:
  int fd_;
};

TEST_F(QuorvelLargeAnswerTest, AnAnswerThatStopsHalfWayLeavesTheFileAsItWas) {
  // A cut-off answer is reported as an application that did not answer:
  // the same exit status as with nothing listening.
  const int unreachable = run({"status"}).status;
  ASSERT_GT(unreachable, 1);
  const std::string file = out() + "/chat.png";
  std::ofstream(file) << "an older picture";
  const std::string half = core::encodeBase64(randomBytes(30 * kMiB));
  std::mutex mutex;
  std::condition_variable changed;
  bool seen = false;
  StandInServer server(socketPaths(), [&](int fd) {
    sendAll(fd, "{\"png\":\"" + half);
    // Half an answer is out; the connection ends once the test has looked.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen; });
  });
  const std::string log = tmp.path() + "/quorvel.log";
  WriteWatch watch(out());
  const pid_t pid = spawnProcess({kCommand, "-o", file, "render"}, env(), log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(watch.waitForAWrite());
  // The bytes so far are in a file of their own beside the target.
  EXPECT_EQ(entryNames(out()).size(), 2u);
  EXPECT_EQ(fileContents(file), "an older picture");
  {
    std::lock_guard lock(mutex);
    seen = true;
  }
  changed.notify_all();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), unreachable);
  EXPECT_NE(fileContents(log).find("Quorvel closed the connection before the answer ended."),
            std::string::npos)
      << fileContents(log);
  EXPECT_EQ(fileContents(file), "an older picture");
  EXPECT_EQ(entryNames(out()), std::set<std::string>{"chat.png"});
}

}  // namespace
}  // namespace quorvel::agent
