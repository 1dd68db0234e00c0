/*
 * Runs the two shell commands on top of the supervisor. Serving blocks the ending signals, starts
 * or joins a server on a worker thread, prints the endpoint, and then polls for a signal or the
 * idle callback before shutting down. The main thread does all the signal waiting, and the worker
 * hands its result over through locals that are read after the join. Stopping works from the
 * recorded state instead and turns the outcome into a message and an exit code.
 */
#include "models/tools/ServeCommands.h"

#include <glib.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "models/FilePrimitives.h"
#include "models/LlamaServerSupervisor.h"
#include "models/ModelManifest.h"

namespace ostrevo::models::tool {

namespace fs = std::filesystem;

namespace {

// The bundle's Helpers/llama-server beside this tool, else llama-server on PATH.
fs::path findServer() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Two levels up from the executable: /opt/app/bin/tool gives /opt/app. If the link cannot be
  // read, the path stays empty and the bundle lookup is skipped.
  const fs::path bundle = error ? fs::path() : self.parent_path().parent_path();
  if (!bundle.empty())
    if (auto bundled = bundledLlamaServer(bundle)) return *bundled;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const fs::path dir(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty entry, as in "/bin::/usr/bin", conventionally means the current directory. It is
      // skipped along with relative ones, so the choice does not depend on where the tool was
      // started.
      if (dir.empty() || !dir.is_absolute()) continue;
      const fs::path candidate = dir / "llama-server";
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, error))
        return candidate;
    }
  }
  // Nothing was found: the bundle location is returned without a check that it exists.
  return bundle / "Helpers" / "llama-server";
}

// The signals that end `serve`, taken with sigtimedwait on the main thread;
// blocked before any thread starts, so none of them runs a handler.
struct Signals {
  // New threads inherit the signal mask, so this object has to exist before any of them starts.
  // Otherwise a signal could be delivered to a thread that has it unblocked and end the process by
  // default action.
  sigset_t set;
  Signals() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  ~Signals() { pthread_sigmask(SIG_UNBLOCK, &set, nullptr); }
  // The signal that arrived within the wait, or 0.
  int wait(long milliseconds) {
    // Splits the wait because the nanosecond part must stay below one second: 1500 becomes 1 s and
    // 500000000 ns.
    const timespec tick{milliseconds / 1000, (milliseconds % 1000) * 1000 * 1000};
    // A timeout and an interrupted wait both return -1 and come out as 0, so callers loop and
    // check their own condition again.
    const int number = sigtimedwait(&set, nullptr, &tick);
    return number > 0 ? number : 0;
  }
};

std::int64_t seconds(const std::string& text) {
  // Nine digits at most keep the value within range for stoll, and allowing digits alone rules out
  // signs, fractions and spaces. "0" gets past this test and is refused by the next one.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("--idle needs a whole number of seconds");
  const std::int64_t value = std::stoll(text);
  if (value < 1) throw std::invalid_argument("--idle needs at least 1 second");
  return value;
}

}  // namespace

int commandServe(const ServeOptions& options) {
  const std::optional<fs::path> model = options.model, server = options.server;
  const bool showKey = options.showKey;
  std::optional<std::int64_t> idle;
  if (options.idle) idle = seconds(*options.idle);
  // stdout carries the endpoint line alone; the supervisor's log goes to stderr.
  g_log_writer_default_set_use_stderr(TRUE);

  // Declaration order matters here: the signals and the idle flag come before the supervisor, so
  // they are destroyed after it. The idle callback holds a reference to that flag.
  Signals signals;
  std::atomic<bool> idleStop{false};
  LlamaServerConfiguration configuration;
  configuration.executable = server ? *server : findServer();
  configuration.stateDirectory = defaultLlamaServerStateDirectory();
  if (idle) configuration.idleTimeout = std::chrono::seconds(*idle);
  configuration.onIdleStop = [&idleStop] { idleStop = true; };
  LlamaServerSupervisor supervisor(configuration);

  // The start runs on a worker so that Ctrl+C can cancel it.
  std::stop_source cancel;
  std::optional<LlamaServerEndpoint> endpoint;
  std::exception_ptr failure;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      endpoint = supervisor.endpoint(*model, cancel.get_token());
    } catch (...) {
      // An exception leaving the thread function would terminate the process, so it is carried
      // over to the main thread.
      failure = std::current_exception();
    }
    done = true;
  });
  // Looks at the flag at least about every 100 ms. A signal merely requests cancellation; the loop
  // goes on until the worker has really finished, and repeated requests change nothing.
  while (!done)
    if (signals.wait(100)) cancel.request_stop();
  worker.join();
  if (failure) {
    // Cancellation becomes exit code 130, the shell's 128 + 2 for SIGINT, whichever of the three
    // signals caused it. Other exceptions pass through to the caller. Beyond this block the
    // endpoint is set.
    try {
      std::rethrow_exception(failure);
    } catch (const CancellationError&) {
      std::fprintf(stderr, "Stopped.\n");
      return 130;
    }
  }

  nlohmann::json line = {
      {"baseURL", endpoint->baseURL},
      {"pid", endpoint->pid},
      {"isShared", endpoint->isShared},
      {"model", endpoint->model.string()},
  };
  if (showKey) line["apiKey"] = endpoint->apiKey;
  std::printf("%s\n", line.dump().c_str());
  // Output to a pipe is buffered in full, and this process now stays alive, so without the flush a
  // reader could wait for the line until exit.
  std::fflush(stdout);

  int number = 0;
  while (!idleStop && !(number = signals.wait(250))) {
  }
  // Idleness is tested first, so it decides the outcome even if a signal arrived in the same
  // round.
  if (idleStop) {
    std::fprintf(stderr, "idle: %s\n",
                 endpoint->isShared ? "left the shared server" : "stopped the server");
    supervisor.shutdown();
    return 0;
  }
  supervisor.detach();
  // Ctrl+C leaves a server that other clients still use running for them (it
  // lives as long as this process); SIGTERM ends it now.
  if (number == SIGINT && supervisor.currentEndpoint() && supervisor.hasOtherActiveClients()) {
    std::fprintf(stderr,
                 "other clients use this server: it stops once they are idle (Ctrl+C again to "
                 "stop it now)\n");
    // Any of the three signals ends this wait, not just a second Ctrl+C.
    while (!idleStop && supervisor.hasOtherActiveClients() && !signals.wait(250)) {
    }
  }
  supervisor.shutdown();
  return 0;
}

int commandStop() {
  g_log_writer_default_set_use_stderr(TRUE);
  LlamaServerConfiguration configuration;
  configuration.stateDirectory = defaultLlamaServerStateDirectory();
  const auto result = stopRecordedLlamaServer(configuration);
  // This case must come before the verified test, so that a foreign process is reported as an
  // error and not as nothing running.
  if (result.otherUser) {
    std::fprintf(stderr, "llama-server pid %d runs as another user: not stopping it\n",
                 static_cast<int>(result.record->pid));
    return 1;
  }
  if (!result.verified) {
    std::printf("no llama-server is running\n");
    return 0;
  }
  const int pid = result.record->pid;
  if (result.stillRunning) {
    std::fprintf(stderr, "llama-server pid %d is still running\n", pid);
    return 1;
  }
  std::printf("stopped llama-server pid %d%s\n", pid, result.killed ? " (killed)" : "");
  return 0;
}

}  // namespace ostrevo::models::tool
