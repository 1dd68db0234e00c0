// A real HTTPS server on 127.0.0.1 (loopback_https_server.py), a process of
// the test's own: started by the constructor, which returns once the server
// listens, and ended by PID when the object goes. It never outlives a test
// program that crashes.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::testsupport {

class LoopbackHttpsServer {
 public:
  enum class Answers {
    files,     // files from the root, misbehaving on request (query parameters)
    scripted,  // JSON answers scripted per path by files in the root
  };
  struct Options {
    Answers answers = Answers::files;
    std::string root;      // an existing folder
    std::string certFile;  // the leaf certificate and its key, in PEM
    std::string keyFile;
    std::string logFile;   // one JSON line per request is appended here
    std::string errorLog;  // the script's standard error
  };

  // Throws std::runtime_error when the server does not start.
  explicit LoopbackHttpsServer(const Options& options);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by pathAndQuery.
  std::string url(const std::string& pathAndQuery) const;

 private:
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::testsupport
