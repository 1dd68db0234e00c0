// Whether the process on the other end of a local port is the llama-server we
// mean, before anything secret is sent to it.
//
// A pid alone names whatever process got that number last, and a port names
// whichever process bound it first: another user's listener can take the port
// a new server was meant to have, or a recycled pid can stand where a recorded
// server stood. A server is trusted only when all of these hold:
//   - it runs under this process's user (every one of its uids equals our
//     effective uid; a signal-0 probe answering EPERM means another user's);
//   - it is the same run of the same program: /proc/PID/exe and the start
//     time (field 22 of /proc/PID/stat, clock ticks after boot) are the ones
//     noted when it was launched or recorded;
//   - it holds every TCP socket listening on the port (IPv4 and IPv6, as
//     /proc/net/tcp and /proc/net/tcp6 list them), and there is at least one.
//
// Everything is read from /proc at the moment of the call: the answer holds
// for that moment only, so callers check right before each use. All functions
// are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrevo::models {

// One run of one program.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::string executable;       // the target of /proc/PID/exe
  std::uint64_t startTime = 0;  // /proc/PID/stat field 22

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

enum class ProcessOwnership {
  gone,       // no such process, or a zombie
  ours,       // runs under our user
  otherUser,  // runs, but under another user (or its uids cannot be read)
};

ProcessOwnership processOwnership(std::int32_t pid);

// Whether pid (any number; only 1...INT32_MAX can be one) is a running
// process of our user. A zombie whose parent has not reaped it yet serves no
// one, and another user's process holding the number is no client of ours.
bool runsAsOurs(std::int64_t pid);

// The identity of pid now when it runs under our user; nothing otherwise.
std::optional<ProcessIdentity> ownProcessIdentity(std::int32_t pid);

// Whether pid holds every socket listening on TCP port `port`, with at least one.
bool holdsListeners(std::int32_t pid, int port);

// The port pid listens on at 127.0.0.1 (IPv4), when it listens on exactly one
// there; nothing otherwise. A server told to bind port 0 gets its port from
// the system at bind time, and this is how its launcher learns it.
std::optional<int> loopbackListeningPort(std::int32_t pid);

// ownProcessIdentity(expected.pid) == expected and holdsListeners(expected.pid, port).
bool isVerifiedServer(const ProcessIdentity& expected, int port);

}  // namespace ostrevo::models
