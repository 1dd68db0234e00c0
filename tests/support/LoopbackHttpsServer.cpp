/*
 * Runs a Python script as a child process and learns its port through a pipe on the child's
 * standard output. The constructor blocks until that first line is in, so a finished object has a
 * port to build addresses from. The stored process id tells whether there is a child to end.
 */
#include "tests/support/LoopbackHttpsServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace quorvel::testsupport {

LoopbackHttpsServer::LoopbackHttpsServer(const Options& options) {
  const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tests/support/loopback_https_server.py";
  const std::vector<std::string> argv = {
      "python3", script, "--answers", options.answers == Answers::files ? "files" : "scripted",
      "--root",  options.root, "--cert", options.certFile, "--key", options.keyFile,
      "--log",   options.logFile};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp finds the end of the list by this null; the other pointers borrow from argv, which must
  // stay alive and unchanged.
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    const int err = ::open(options.errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The script prints its port as its first line once it listens.
  std::string line;
  // A child that exits early closes the pipe, which ends the loop with an empty line.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line.empty()) {
    // No destructor runs after a throwing constructor, so the child is ended here.
    stop();
    throw std::runtime_error("the HTTPS test server did not start (see " + options.errorLog + ")");
  }
  port_ = std::stoi(line);
}

LoopbackHttpsServer::~LoopbackHttpsServer() { stop(); }

std::string LoopbackHttpsServer::url(const std::string& pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void LoopbackHttpsServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // A signal can interrupt the wait; it is repeated so that the child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quorvel::testsupport
