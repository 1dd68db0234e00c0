// Test support for the download, installer and tool tests: a CA and a leaf
// certificate for 127.0.0.1 made with openssl for this test run, and a real
// HTTPS server (loopback_https_server.py) on 127.0.0.1 serving files from a
// temporary directory, logging the Range header of every request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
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
#include "tests/support/LoopbackHttpsServer.h"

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
  explicit HttpsTestServer(const TestCertificates& certs)
      : log_(prepare(dir_)), root_(dir_ / "root"),
        server_({quorvel::testsupport::LoopbackHttpsServer::Answers::files, root_.string(),
                 certs.certFile().string(), certs.keyFile().string(), log_.string(),
                 (dir_ / "server.err").string()}) {}

  int port() const { return server_.port(); }
  const fs::path& root() const { return root_; }
  std::string url(const std::string& pathAndQuery) const { return server_.url(pathAndQuery); }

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
  // The request log, empty, and the root beside it.
  static fs::path prepare(const TempDir& dir) {
    fs::create_directories(dir / "root");
    writeFile(dir / "requests.log", "");
    return dir / "requests.log";
  }

  TempDir dir_;
  fs::path log_, root_;
  quorvel::testsupport::LoopbackHttpsServer server_;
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
