// A CA and a leaf certificate for 127.0.0.1 (and localhost), made with the
// openssl command, for servers on the loopback interface in tests and
// benchmarks. Needs neither the test framework nor the store: the download
// benchmark includes it too.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrevo::models::testing {

// Runs a program to completion with stdout and stderr sent to /dev/null;
// returns its exit status.
inline int runQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes ca.pem, leaf.pem and leaf.key (and the files openssl needs on the
// way) into dir, an existing folder. The certificates are valid for two days.
inline void makeCertificateFiles(const std::filesystem::path& dir) {
  const std::string ca = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string(),
                    cert = (dir / "leaf.pem").string(), key = (dir / "leaf.key").string(),
                    csr = (dir / "leaf.csr").string(), ext = (dir / "leaf.ext").string();
  {
    std::ofstream out(ext, std::ios::binary | std::ios::trunc);
    out << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
    if (!out) throw std::runtime_error("cannot write " + ext);
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       caKey,
       "-out",
       ca,
       "-days",
       "2",
       "-subj",
       "/CN=Ostrevo Models Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
       cert, "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    if (runQuietly(step) != 0) throw std::runtime_error("openssl failed: " + step[1]);
  }
}

}  // namespace ostrevo::models::testing
