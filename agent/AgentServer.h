// The agent socket server: lets programs of the same user call the page's
// functions through a Unix-domain stream socket.
//
// Guarantees:
// - The socket's directory is 0700 and the socket 0600 from the moment it
//   exists (its mode is set before bind), so no other user can connect; a
//   peer whose uid (SO_PEERCRED) is not ours is closed at once with nothing
//   written.
// - Once listening it keeps accepting until destroyed: a failed accept (a
//   full descriptor table, a peer that gave up) is retried after a short,
//   growing pause.
// - Each request line gets exactly one response line, in request order per
//   connection. Lines are handled one at a time on the main thread; the
//   connection's own thread blocks until the response bytes are ready.
// - A line longer than kMaxLineBytes is answered `invalid` and the connection
//   closed. Writes never raise SIGPIPE.
// - Requests for methods that read Messages wait for the person's consent
//   (MessagesConsent), shared by every request that asks while it is showing.
// - A connection whose client hangs up while its request is being handled is
//   closed, and the page is told to stop working on that request.
// - Failures to start are only logged. stop() and removeAgentSocket() remove
//   the socket file (only the one this server bound); a file left by a crash is replaced by
//   the next start.
#pragma once

#include <memory>
#include <string>

#include "agent/AgentHost.h"

namespace quorvel::agent {

// $XDG_RUNTIME_DIR/Quorvel/agent.sock; $XDG_DATA_HOME/Quorvel/agent.sock
// (~/.local/share/Quorvel/agent.sock) only when XDG_RUNTIME_DIR is unset or
// names no directory; in a Flatpak sandbox $XDG_RUNTIME_DIR/app/$FLATPAK_ID/
// Quorvel/agent.sock. The `quorvel` command finds the socket the same way.
std::string agentSocketPath();

// The process's server on agentSocketPath(), created on first call and never
// destroyed; later calls only retry a start that failed. Main thread. Not to
// be called in launch-check mode.
void startAgentServer(AgentHost& host);

// Removes the process's socket file, if its server bound one. Main thread, at
// exit; the server itself keeps running until the process ends.
void removeAgentSocket();

// Main thread. Stops the process's server, if one was started, and removes
// its socket file; the application calls it on the way out.
void stopAgentServer();

class AgentServer {
 public:
  // host must outlive the server. The server does nothing until start().
  AgentServer(AgentHost& host, std::string socketPath);
  // Main thread. stop(), then waits for the server's threads.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Main thread. Creates the directory, replaces any old socket file, binds,
  // listens and starts accepting. True when listening (also when it already
  // was); false after logging why not, and false once stopped.
  bool start();

  // Main thread. Stops serving: shuts the listening socket and every
  // connection and removes the socket file if it is still the one bound
  // here. Requests still being handled (a consent alert still open) get no
  // answer. The server cannot start again afterwards.
  void stop();

  const std::string& socketPath() const;

  // Main thread. Unlinks the socket file this server bound, unless something
  // else has taken its place meanwhile. Connections already open stay open.
  void removeSocketFile();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::agent
