// Download throughput: RangedFileDownload against the curl command, both
// fetching the same 1 GiB file from the same loopback HTTPS server in the same
// run, rounds interleaved. Prints both rates and our rate / curl's.
//
// The server is a small OpenSSL one in this program (one thread, 1 MiB writes
// from the page cache), so that it is not the bottleneck of either side.
//
// usage: models_download_bench [--size BYTES] [--rounds N] [--dir DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/RangedFileDownload.h"
#include "tests/models/CertificateFiles.h"

namespace fs = std::filesystem;
using ostrevo::models::DownloadConfiguration;
using ostrevo::models::RangedFileDownload;
using ostrevo::models::testing::makeCertificateFiles;
using ostrevo::models::testing::runQuietly;

namespace {

// Serves one file over HTTPS on 127.0.0.1, one connection at a time, honouring
// "Range: bytes=N-". Enough HTTP for curl and for our download.
class BenchServer {
 public:
  // An unset port in addr is 0, so the kernel picks a free one and getsockname reads it back for
  // port(). The thread starts last, once ctx_, listener_ and port_ are set. A client that connects
  // before the first accept waits in the listen backlog.
  BenchServer(const fs::path& file, const fs::path& cert, const fs::path& key) : file_(file) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot set up TLS");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~BenchServer() {
    // The order matters. The flag is set first, so that when shutdown makes the blocked accept4
    // fail, loop() sees it and returns instead of retrying. The join comes before the listener is
    // closed and ctx_ is freed because loop() uses both, and it waits for a connection still being
    // served.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void loop() {
    // One buffer for the life of the thread, lent to serve() for each connection, so no allocation
    // falls inside a timed download.
    std::vector<char> buffer(1 << 20);
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A failed accept ends the loop only during shutdown; after any other failure it tries
        // again.
        if (stopping_) return;
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A failed handshake skips serve() but still goes through the cleanup below. SSL_free does
      // not close a descriptor given by SSL_set_fd, hence the separate close.
      if (SSL_accept(ssl) == 1) serve(ssl, buffer);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void serve(SSL* ssl, std::vector<char>& buffer) {
    std::string request;
    char chunk[4096];
    // The search covers the whole request so far, not just the new chunk, because the blank line
    // that ends the headers may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      request.append(chunk, static_cast<size_t>(n));
    }
    const auto size = static_cast<long long>(fs::file_size(file_));
    long long start = 0;
    const auto range = request.find("\r\nRange: bytes=");
    // 15 is the length of the matched text, counting its CR and LF, so atoll starts at the first
    // digit and stops at the "-".
    if (range != std::string::npos) start = std::atoll(request.c_str() + range + 15);
    // With a size of 1000 and "bytes=100-", the reply is 206 with "bytes 100-999/1000" and a
    // length of 900. Without a Range header, start stays 0 and the reply is 200 with the full
    // length.
    std::string head = range != std::string::npos
                           ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                 std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                 std::to_string(size) + "\r\n"
                           : "HTTP/1.1 200 OK\r\n";
    head += "Content-Length: " + std::to_string(size - start) +
            "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
    const int in = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    for (long long at = start; at < size;) {
      // pread takes its offset from at, which begins at start, so a range needs no seek. On the
      // blocking socket SSL_write sends all n bytes or fails, so at can advance by n.
      const ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      if (SSL_write(ssl, buffer.data(), static_cast<int>(n)) <= 0) break;
      at += n;
    }
    ::close(in);
  }

  fs::path file_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  long long size = 1LL << 30;
  int rounds = 3;
  fs::path base = fs::temp_directory_path();
  // Options are read as pairs: an unknown name is skipped together with its value, and a last
  // argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size")
      size = std::atoll(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (a == "--dir")
      base = argv[i + 1];
  }

  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  std::string pattern = (base / "ostrevo-download-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int status = 0;
  try {
    makeCertificateFiles(dir);
    const fs::path source = dir / "model.bin";
    {
      // Incompressible-looking content, written once; the server reads it from the page cache.
      std::vector<uint64_t> block((4 << 20) / 8);
      // A xorshift generator. Its state must not be zero, since zero maps to itself and the file
      // would be all zeros. x carries on from block to block, so the blocks differ, and the fixed
      // seed gives the same file in each run.
      uint64_t x = 88172645463325252ULL;
      std::ofstream out(source, std::ios::binary);
      for (long long written = 0; written < size;) {
        for (auto& w : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          w = x;
        }
        // The last write is cut to what is left: a size of 5 MiB is written as 4 MiB and then 1
        // MiB.
        const long long n =
            std::min<long long>(size - written, static_cast<long long>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
      }
    }
    // The stream above has gone out of scope, so the file is complete before the server opens it.
    // The server is destroyed on leaving the try block, also when something throws, and so before
    // the directory is removed.
    BenchServer server(source, dir / "leaf.pem", dir / "leaf.key");
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/model.bin";
    DownloadConfiguration config;
    config.caBundlePath = (dir / "ca.pem").string();

    std::vector<double> ours, oursLastByte, theirs, theirsSynced;
    for (int round = 0; round < rounds; ++round) {
      const fs::path a = dir / "ours.bin";
      const auto t0 = std::chrono::steady_clock::now();
      // Set by the callback when the reported count reaches size, which separates the transfer
      // from the work run() does after it.
      std::chrono::steady_clock::time_point lastByte{};
      RangedFileDownload download(a, size, [&](int64_t n) {
        if (n == size) lastByte = std::chrono::steady_clock::now();
      });
      download.run(url, config);
      ours.push_back(seconds(std::chrono::steady_clock::now() - t0));
      oursLastByte.push_back(seconds(lastByte - t0));
      // Checked after both times are taken, so the check costs neither side anything. Removing the
      // file then makes the next round start from nothing.
      if (static_cast<long long>(fs::file_size(a)) != size)
        throw std::runtime_error("short download");
      fs::remove(a);

      const fs::path b = dir / "curl.bin";
      const auto t1 = std::chrono::steady_clock::now();
      // --fail turns an HTTP error into a non-zero exit code, and --noproxy "*" keeps proxy
      // settings in the environment from rerouting the loopback request. The time includes
      // starting the curl process and waiting for it to end.
      const int rc = runQuietly({"curl", "--silent", "--fail", "--noproxy", "*", "--cacert",
                                 config.caBundlePath, "--output", b.string(), url});
      theirs.push_back(seconds(std::chrono::steady_clock::now() - t1));
      if (rc != 0 || static_cast<long long>(fs::file_size(b)) != size)
        throw std::runtime_error("curl failed");
      // The same file then flushed to disk, as the download does before it returns.
      const int fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
      ::fsync(fd);
      ::close(fd);
      // Counted from t1 again, so this is curl's whole run plus the flush, not the flush alone.
      theirsSynced.push_back(seconds(std::chrono::steady_clock::now() - t1));
      fs::remove(b);
    }
    // Sorted so that the element at size / 2 is the median: index 1 of 3 rounds, and with 4 rounds
    // index 2, the upper of the two middle values.
    std::sort(ours.begin(), ours.end());
    std::sort(oursLastByte.begin(), oursLastByte.end());
    std::sort(theirs.begin(), theirs.end());
    std::sort(theirsSynced.begin(), theirsSynced.end());
    const double mib = static_cast<double>(size) / (1 << 20);
    const double ourRate = mib / ours[ours.size() / 2];
    const double curlRate = mib / theirs[theirs.size() / 2];
    std::printf("download of %.0f MiB from a loopback HTTPS server, median of %d rounds\n", mib,
                rounds);
    std::printf("  RangedFileDownload (includes its final fsync): %8.1f MiB/s  (%.2f s)\n", ourRate,
                ours[ours.size() / 2]);
    std::printf("  RangedFileDownload, until its last byte:       %8.1f MiB/s  (%.2f s)\n",
                mib / oursLastByte[oursLastByte.size() / 2], oursLastByte[oursLastByte.size() / 2]);
    std::printf("  curl --output:                                 %8.1f MiB/s  (%.2f s)\n",
                curlRate, theirs[theirs.size() / 2]);
    const double syncedRate = mib / theirsSynced[theirsSynced.size() / 2];
    std::printf("  curl --output, then fsync of its file:         %8.1f MiB/s  (%.2f s)\n",
                syncedRate, theirsSynced[theirsSynced.size() / 2]);
    // Above 1 means our download was faster. Missing the goal does not change the exit status;
    // only an exception does.
    std::printf("  ratio ours / curl: %.2f (goal >= 0.90)\n", ourRate / curlRate);
    std::printf("  ratio ours / (curl then fsync): %.2f\n", ourRate / syncedRate);
    std::printf("  ratio ours until the last byte / curl: %.2f\n",
                mib / oursLastByte[oursLastByte.size() / 2] / curlRate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  // With an error code, a failed cleanup neither throws nor hides the result of the run.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
