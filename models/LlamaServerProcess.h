// A llama-server process: launching one for a model, learning its port,
// waiting until it is ready, reaping it, and ending it with SIGTERM, then
// SIGKILL when it does not go in time. Also ending a server another process
// recorded (LlamaServerRecord.h), through a pidfd, and reading a server's log.
//
// Our own child is signalled only while it is not yet reaped: one reaper
// thread per child waits for it without reaping, then reaps and stores the
// status under the same mutex every signal is sent under, so a signal never
// reaches a recycled pid. A recorded server is signalled through a pidfd
// taken before it was verified, for the same reason.
//
// The child's standard input is a pipe whose write end only this process
// holds: llama-server exits when it closes, so a crashed owner takes its
// server with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/FileDescriptor.h"
#include "models/LlamaServerConfiguration.h"
#include "models/LlamaServerEndpoint.h"
#include "models/LlamaServerRecord.h"
#include "models/ServerProcessCheck.h"

namespace ostrevo::models {

// The last 2,000 bytes of a log file, invalid UTF-8 replaced with U+FFFD,
// surrounding white space trimmed; empty when the file cannot be read.
std::string llamaServerLogTail(const std::filesystem::path& logFile);

// Where a launch puts things, all inside the state directory.
struct LlamaServerLaunchFiles {
  std::filesystem::path keyFile;  // the key, until the server has read it
  std::filesystem::path logFile;  // the server's standard output and error
  std::filesystem::path home;     // its HOME, with config/ and cache/ inside
};

// A server this process started. Every member function may be called from
// any thread.
struct LaunchedLlamaServer {
  pid_t pid = -1;
  std::filesystem::path model;
  // Port 0 until learnPort() has seen it listen.
  LlamaServerEndpoint endpoint;
  std::filesystem::path logFile;
  // Noted once it is ready, for the record (the program may have exec'd
  // another since the launch).
  ProcessIdentity identity;
  // Where its record lives, for clearing it when it ends on its own.
  std::filesystem::path stateDirectory;
  // Set once it is ready and recorded: an unexpected end then clears its record.
  std::atomic<bool> ready{false};

  // Our child, not reaped yet, so the pid is surely it: whether it runs under
  // our user and holds the listener on its port.
  bool holdsItsPort();
  // Once our child listens on 127.0.0.1, its port is the endpoint's.
  void learnPort();
  // Once reaped: its exit status, the number of the signal that ended it, or
  // -1 when it was reaped elsewhere (see LlamaServerError::exited).
  std::optional<int> status();

  // Polls the health check every pollInterval, and also as soon as the server
  // writes to its log: it logs as it finishes loading, so readiness is seen
  // when it happens rather than up to a poll interval later. Nothing, not
  // even the health check, goes to the port before our child holds every
  // listener on it. Returns with identity set; throws LlamaServerError
  // exited (whoever answered meanwhile) or startupTimedOut, or
  // CancellationError once `stop` is requested.
  void waitUntilReady(std::chrono::milliseconds startupTimeout,
                      std::chrono::milliseconds pollInterval, const std::stop_token& stop);

  // SIGTERM, up to stopTimeout, SIGKILL, up to exitTimeout for the reaper.
  // The pipe closes right after SIGTERM: llama-server finishes its clean-up
  // on SIGTERM but then waits for the end of its standard input, so keeping
  // it open would turn every stop into a kill. An end after this is expected.
  void terminate(std::chrono::milliseconds stopTimeout, std::chrono::milliseconds exitTimeout);

  // For the reaper and the launch only.
  std::mutex mutex;
  std::condition_variable_any exitedCv;
  std::optional<int> exitStatus;
  bool stopping = false;
  quorvel::core::FileDescriptor stdinPipe;  // the write end of the child's standard input
  // Written on exit and on a stop request; read by the readiness wait.
  quorvel::core::FileDescriptor wakeEvent;
  void wake() const;
  bool signal(int number);                         // sends it while the process is not yet reaped
  bool waitExit(std::chrono::milliseconds limit);  // true once exited within limit
};

// Starts llama-server for model (an existing file) on 127.0.0.1 with a new
// key, port 0 (the system picks it as the server binds, so no one can take
// it in between; learnPort() reads it), the key and log files, a HOME of its
// own, and its reaper. Throws LlamaServerError missingExecutable (also when
// it cannot be spawned), unavailable (a system config.ini would configure
// it, no random key, the key or log file cannot be written).
std::shared_ptr<LaunchedLlamaServer> launchLlamaServer(const LlamaServerConfiguration& config,
                                                       const std::filesystem::path& model,
                                                       const LlamaServerLaunchFiles& files);

// What stopRecordedLlamaServer did.
struct LlamaServerStopResult {
  std::optional<LlamaServerRecord> record;  // nothing: no valid record, nothing done
  bool verified = false;         // the record named a running server of ours, as recorded
  bool otherUser = false;        // its pid runs under another user: refused, nothing signalled
  bool serverSignalled = false;  // SIGTERM went to the server
  bool killed = false;           // it still served after stopTimeout: SIGKILL
  bool stillRunning = false;     // it outlived all of that
};

// Stops the server llama-server.json names, and only when it is verified to
// be that server (our user, the recorded program and start time, holding the
// listener on the recorded port): SIGTERM, then SIGKILL once it has closed its
// listener (llama-server then only waits for its owner's pipe) or after
// stopTimeout. The signals go through a pidfd taken before the check, so a pid
// that changes hands meanwhile is never signalled. The owner is never signalled: it sees its
// server end, clears the record and starts a new one when next asked. A
// record whose server is gone (or was never ours) is removed; one naming
// another user's process is left alone.
LlamaServerStopResult stopRecordedLlamaServer(const LlamaServerConfiguration& configuration);

}  // namespace ostrevo::models
