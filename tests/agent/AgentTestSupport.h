// Shared pieces of the agent and command tests: a fake application host on the
// test's GLib main loop, a real socket client that keeps the main loop running
// while it waits, and a child-process runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentHost.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace quorvel::agent::testing {

using namespace std::chrono_literals;

// The temporary folder and the main-loop waits every test folder shares.
using testsupport::pumpFor;
using testsupport::pumpUntil;
using testsupport::TempDir;

// A host standing in for the window and its page. By default the page answers
// every call, asynchronously, with {"method":..., "params":...} where params
// is the value the page received.
class FakeHost : public AgentHost {
 public:
  using Call = std::function<void(const std::string& method, const std::string& params,
                                  std::function<void(PageCallResult)> done)>;
  struct Presented {
    core::Alert alert;
    std::function<void(int)> done;
  };

  bool page = true;
  Call onCall;                                             // replaces the default page when set
  std::vector<std::pair<std::string, std::string>> calls;  // method, wrapped params
  std::vector<Presented> alerts;
  // Called with each alert as it is shown (after it was recorded).
  std::function<void(Presented&)> onPresent;

  bool hasPage() override { return page; }
  void callPage(const std::string& method, const std::string& params,
                std::function<void(PageCallResult)> done) override;
  void present(const core::Alert& alert, std::function<void(int)> done) override;

  // The default page's answer text for a call.
  static std::string echo(const std::string& method, const std::string& params);
};

// A connection to the agent socket. Reads keep the main loop running, since
// the server answers from it.
class Client {
 public:
  explicit Client(const std::string& socketPath);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // The next line without its line feed; none at end of file (or after the
  // limit, which fails the calling test through the returned none).
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 60s);
  // True if at least one byte is waiting to be read right now.
  bool hasData();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Makes the path's directories and the socket reachable by other users, so a
// test can show the peer check alone turns them away.
void openToEveryone(const std::string& socketPath);

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv with the extra environment (NAME=value), pumping the main loop
// until it exits. stdin is /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv);

// The same on a pseudo-terminal: out is everything written to the terminal.
ProcessResult runOnTerminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv);

// Starts argv with the given extra environment, stdin /dev/null and output
// to logPath, and returns its pid without waiting. When reportFd is wanted,
// the child gets a pipe's write end as descriptor 3 and *reportFd is the read
// end (for programs that announce readiness on a descriptor).
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& logPath, int* reportFd = nullptr);
// Ends a process this test started: SIGTERM, then SIGKILL after the grace.
void endProcess(pid_t pid, std::chrono::milliseconds grace = 10s);
// Reads what a spawned process reports on its descriptor up to the first line
// feed (or its end); none after the limit.
std::optional<std::string> readReport(int fd, std::chrono::milliseconds limit = 60s);

// Log lines written through GLib since the capture was installed.
void captureLogs();
std::vector<std::string> capturedLogs();

}  // namespace quorvel::agent::testing
