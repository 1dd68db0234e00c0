// Test support for the download, installer and tool tests: a CA and a leaf
// certificate for 127.0.0.1 made with openssl for this test run, and a real
// HTTPS server (https_test_server.py) on 127.0.0.1 serving files from a
// temporary directory, logging the Range header of every request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/models/CertificateFiles.h"
#include "tests/models/StoreFixture.h"

namespace ostrevo::models::testing {

// Deterministic, non-repeating-looking content of a given size.
inline std::string patternBytes(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// CA and leaf certificate (SAN 127.0.0.1 and localhost) for this run.
class TestCertificates {
 public:
  TestCertificates() {
    const fs::path d = dir_.path();
    makeCertificateFiles(d);
    ca_ = d / "ca.pem";
    cert_ = d / "leaf.pem";
    key_ = d / "leaf.key";
  }
  const fs::path& caFile() const { return ca_; }
  const fs::path& certFile() const { return cert_; }
  const fs::path& keyFile() const { return key_; }

 private:
  TempDir dir_;
  fs::path ca_, cert_, key_;
};

// The server process. Files placed in root() are served at "/" + their name.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestCertificates& certs) {
    log_ = dir_ / "requests.log";
    root_ = dir_ / "root";
    fs::create_directories(root_);
    writeFile(log_, "");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script =
        std::string(QUORVEL_SOURCE_DIR) + "/tests/models/https_test_server.py";
    const std::vector<std::string> argv = {"python3", script,
                                           "--root",  root_.string(),
                                           "--cert",  certs.certFile().string(),
                                           "--key",   certs.keyFile().string(),
                                           "--log",   log_.string()};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      const int err = ::open((dir_ / "server.err").c_str(), O_WRONLY | O_CREAT, 0600);
      ::dup2(err, 2);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the test server did not start");
    }
    port_ = std::stoi(line);
  }
  ~HttpsTestServer() { stop(); }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  const fs::path& root() const { return root_; }
  std::string url(const std::string& pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

  // Places a file to serve.
  void serve(const std::string& name, const std::string& content) const {
    writeFile(root_ / name, content);
  }

  struct Request {
    std::string path;
    std::optional<std::string> range;
  };
  // Every request so far whose path is `path`, in arrival order.
  std::vector<Request> requests(const std::string& path) const {
    std::vector<Request> result;
    std::istringstream in(readFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const auto j = nlohmann::json::parse(line);
      if (j.at("path") != path) continue;
      Request r{j.at("path").get<std::string>(), std::nullopt};
      if (j.at("range").is_string()) r.range = j.at("range").get<std::string>();
      result.push_back(r);
    }
    return result;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  TempDir dir_;
  fs::path log_, root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One CA and two servers (two ports) for the whole test program.
struct TestServers {
  TestCertificates certs;
  HttpsTestServer primary{certs};
  HttpsTestServer secondary{certs};
  static TestServers& shared() {
    static TestServers servers;
    return servers;
  }
};

}  // namespace ostrevo::models::testing
