// Runs llama.cpp's llama-server for a GGUF model, hands callers an
// authenticated endpoint on 127.0.0.1, stops the server when it is idle, and
// shares one running server between the maker's applications through files in
// a common state directory.
//
// State directory (mode 0700):
//   clients/            one empty file per attached client, named by clientID;
//                       its modification time is the client's last use
//   logs/CLIENTID.log   the log of a server that client started
//   home/               the server's HOME (config/ and cache/ inside)
//   llama-server.key    the key passed at start; deleted once the server answers
//   llama-server.lock   held while a client starts or tears down the server
//   llama-server.json   the record of the shared server
//
// Threads: every member function may be called from any thread. endpoint()
// blocks until the server is ready; concurrent callers share one start. The
// server's standard input is a pipe whose write end this process keeps for the
// server's life (never inherited by other children): llama-server watches it
// and exits when it closes, so a crashed owner takes its server with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "models/ServerProcessCheck.h"

namespace ostrevo::models {

struct LlamaServerConfiguration {
  // The server program; see bundledLlamaServer().
  std::filesystem::path executable;
  // Shared by every client of the same server; see defaultLlamaServerStateDirectory().
  std::filesystem::path stateDirectory;
  int contextSize = 32768;  // -c
  int gpuLayers = 999;      // -ngl
  // An owned server unused this long is stopped.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(300)};
  // Longest wait for a new server to answer.
  std::chrono::milliseconds startupTimeout{std::chrono::seconds(300)};
  // SIGTERM to SIGKILL; also added to startupTimeout when waiting for the start lock.
  std::chrono::milliseconds stopTimeout{std::chrono::seconds(10)};
  // Longest wait for a killed server to be reaped.
  std::chrono::milliseconds exitTimeout{1500};
  // Readiness and lock polling.
  std::chrono::milliseconds pollInterval{250};
  // Whether servers are found and recorded through llama-server.json.
  bool shareServers = true;
  // Where etc/llama.cpp/config.ini is looked for: "/" except in tests.
  std::filesystem::path systemConfigRoot = "/";
  // Called on the idle monitor's thread after an idle check left the shared
  // server or stopped the owned one. Optional.
  std::function<void()> onIdleStop;
};

// BUNDLE/Helpers/llama-server when it is an executable file, else nothing.
std::optional<std::filesystem::path> bundledLlamaServer(
    const std::filesystem::path& bundleDirectory);

// $XDG_STATE_HOME/Ostrevo/llama-server ($XDG_STATE_HOME defaults to ~/.local/state).
std::filesystem::path defaultLlamaServerStateDirectory();

// A ready server. Equal when every field is equal.
struct LlamaServerEndpoint {
  std::string baseURL;  // "http://127.0.0.1:" + port
  std::string apiKey;   // 64 lowercase hex digits
  std::filesystem::path model;
  std::int32_t pid = 0;
  bool isShared = false;  // started by another client

  int port() const;
  // baseURL + "/" + relative, e.g. url("health").
  std::string url(std::string_view relative) const;
  std::string chatCompletionsURL() const { return url("v1/chat/completions"); }
  // "Bearer " + apiKey, the value of the Authorization header.
  std::string authorization() const;
  // "Authorization: Bearer KEY", ready for curl_slist_append.
  std::string authorizationHeader() const;

  friend bool operator==(const LlamaServerEndpoint&, const LlamaServerEndpoint&) = default;
};

// llama-server.json. All keys required.
struct LlamaServerRecord {
  std::int64_t version = 1;
  std::string host = "127.0.0.1";
  std::int64_t port = 0;
  std::string apiKey;
  std::string model;  // the model file's path
  std::int32_t pid = 0;
  std::int32_t ownerPID = 0;
  std::chrono::system_clock::time_point startedAt;  // ISO-8601 text, whole seconds, UTC
  // Which run of which program the server is (see ServerProcessCheck.h). Other
  // writers may leave them out: such a record decodes, but its server is never
  // reused, since its pid and port alone could name anyone's process.
  std::optional<std::string> executable;          // "executable": /proc/PID/exe
  std::optional<std::uint64_t> processStartTime;  // "processStartTime": /proc/PID/stat field 22

  // The server's identity when both of those are present.
  std::optional<ProcessIdentity> serverIdentity() const;

  // version 1, host 127.0.0.1, port 1024...65535, pid and ownerPID >= 2, apiKey
  // ^[0-9a-f]{64}$, model absolute.
  bool isValid() const;
  // Sorted keys, pretty printed; the optional keys only when present.
  std::string encode() const;
  // Nothing when the text is not such a record (missing key, wrong type, bad
  // date). An optional key of the wrong type counts as absent.
  static std::optional<LlamaServerRecord> decode(std::string_view text);
  // The record in stateDirectory (read with a 65536-byte limit), or nothing
  // when it is missing, unreadable, does not decode or is not valid.
  static std::optional<LlamaServerRecord> read(const std::filesystem::path& stateDirectory);

  friend bool operator==(const LlamaServerRecord&, const LlamaServerRecord&) = default;
};

class LlamaServerError : public std::exception {
 public:
  enum class Kind { missingExecutable, missingModel, exited, startupTimedOut, unavailable };

  // "The local model server is missing: PATH."
  static LlamaServerError missingExecutable(std::string path);
  // "The local model is not installed: PATH."
  static LlamaServerError missingModel(std::string path);
  // "The local model server stopped (status N)." + "\n" + log when not empty.
  // status: the exit status, the number of the signal that ended it, or -1
  // when not available.
  static LlamaServerError exited(std::int32_t status, std::string logText);
  // "The local model server did not become ready in time." + "\n" + log when not empty.
  static LlamaServerError startupTimedOut(std::string logText);
  // "The local model server is unavailable: REASON."
  static LlamaServerError unavailable(std::string reason);

  // The reasons unavailable is used with.
  static constexpr std::string_view noSocket = "no socket";
  static constexpr std::string_view noFreePort = "no free port";
  static constexpr std::string_view noRandomKey = "no random key";
  static constexpr std::string_view cannotWriteLog = "cannot write the server log";
  static constexpr std::string_view cannotRecordClient = "cannot record client";
  static constexpr std::string_view anotherAppStarting = "another app is still starting the server";
  // "/etc/llama.cpp/config.ini would configure the server; remove it to use local models"
  static std::string configFileReason(const std::filesystem::path& configFile);

  Kind kind() const { return kind_; }
  // The path of missingExecutable and missingModel, the reason of unavailable.
  const std::string& payload() const { return payload_; }
  // The status of exited; 0 otherwise.
  std::int32_t status() const { return status_; }
  // The log tail of exited and startupTimedOut; empty otherwise.
  const std::string& logText() const { return logText_; }

  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  LlamaServerError(Kind kind, std::string payload, std::int32_t status, std::string logText);
  Kind kind_;
  std::string payload_;
  std::int32_t status_ = 0;
  std::string logText_;
  std::string description_;
};

// The last 2,000 bytes of a log file, invalid UTF-8 replaced with U+FFFD,
// surrounding white space trimmed; empty when the file cannot be read.
std::string llamaServerLogTail(const std::filesystem::path& logFile);

class LlamaServerSupervisor {
 public:
  // Nothing is started.
  explicit LlamaServerSupervisor(LlamaServerConfiguration configuration);
  // shutdown().
  ~LlamaServerSupervisor();
  LlamaServerSupervisor(const LlamaServerSupervisor&) = delete;
  LlamaServerSupervisor& operator=(const LlamaServerSupervisor&) = delete;

  const LlamaServerConfiguration& configuration() const;
  // PID + "." + a new UUID, fixed for this supervisor's life.
  const std::string& clientID() const;

  // A ready endpoint for the model file: this supervisor's own server when it
  // runs that model and has answered, else the recorded shared server when it
  // is healthy and its owner runs, else a newly started one. Whichever it is,
  // it is verified (ServerProcessCheck.h) before any request carries the key,
  // and again each time it is handed out; a new server that exits before it
  // is ready fails the start with `exited`, whoever answered on its port.
  // Blocks; throws
  // LlamaServerError, or CancellationError (ModelManifest.h) once `stop` is
  // requested (a start it began is then torn down).
  LlamaServerEndpoint endpoint(const std::filesystem::path& model, std::stop_token stop = {});

  // Bracket every request to the endpoint: counts it in flight (the idle
  // monitor never stops a server with requests in flight) and touches.
  void beginRequest();
  void endRequest();  // never below 0
  // Marks now as the last use; while attached to a shared server, also
  // refreshes this client's file so the owner sees the use.
  void touch();
  // Lets go of a shared server: in flight back to 0, this client's file removed.
  void detach();
  // Stops the idle monitor, waits for a start in progress, leaves the shared
  // server and stops the owned one. The supervisor can be used again afterwards.
  void shutdown();

  // The owned server's endpoint while it runs and has answered.
  std::optional<LlamaServerEndpoint> currentEndpoint() const;
  int inFlight() const;
  // Whether clients/ names another client of a running process used within idleTimeout.
  bool hasOtherActiveClients() const;

  // How often the idle monitor checks: min(idleTimeout / 4, 15 s).
  static std::chrono::milliseconds idleCheckInterval(std::chrono::milliseconds idleTimeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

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
