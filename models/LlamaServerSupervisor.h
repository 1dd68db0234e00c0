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
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// The supervisor's parts, included for its callers: how it is configured,
// the endpoint it hands out, the shared record, its error, and the server
// process (with stopping a recorded server and reading a server's log).
#include "models/LlamaServerConfiguration.h"
#include "models/LlamaServerEndpoint.h"
#include "models/LlamaServerError.h"
#include "models/LlamaServerProcess.h"
#include "models/LlamaServerRecord.h"

namespace ostrevo::models {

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

}  // namespace ostrevo::models
