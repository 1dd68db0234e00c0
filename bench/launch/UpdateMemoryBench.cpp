// Resident memory of an update download whose signature is wrong: the
// updater's download and check (to a file as it arrives, the signature
// checked from the file) against the previous check (the same file read back
// into memory and its copy handed to OpenSSL's one-shot Ed25519 check), each
// in a fresh child process, from the same loopback HTTPS server in the same
// run. Prints the peak resident growth of each, the ratio, and the times.
//
// usage: launch_update_memory_bench [--mb N]   (default 512)
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "launch/UpdateFeed.h"
#include "launch/Updater.h"
#include "tests/models/HttpsTestServer.h"

namespace fs = std::filesystem;
namespace mt = ostrevo::models::testing;
using quorvel::core::Json;
using namespace quorvel::launch;

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

struct Figure {
  long baseKiB = 0, peakKiB = 0;
  double seconds = 0;
  bool refused = false;
};

// Runs one measurement in a child, so that each starts from its own small
// resident set and its peak is its own.
Figure inChild(const std::function<bool()>& work) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    Figure f;
    f.baseKiB = statusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    f.refused = work();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peakKiB = statusKiB("VmHWM");
    (void)!::write(pipeFds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Figure f;
  if (::read(pipeFds[0], &f, sizeof f) != sizeof f) std::fprintf(stderr, "child failed\n");
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

size_t toFile(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  return ::write(*static_cast<int*>(user), data, bytes) == static_cast<ssize_t>(bytes) ? bytes : 0;
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = 512;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::atol(argv[i + 1]);
  const off_t size = off_t(megabytes) << 20;

  mt::TestServers& servers = mt::TestServers::shared();
  const mt::HttpsTestServer& server = servers.primary;
  mt::TempDir tmp;
  // Content does not matter to a wrong signature: a sparse file of that size.
  const fs::path served = server.root() / "big.tar.gz";
  {
    const int fd = ::open(served.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return 1;
    ::close(fd);
  }
  std::string publicKey(32, '\0'), signature(64, '\x55');
  {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const Figure ours = inChild([&] {
    Updates::Inputs in;
    gchar* key = g_base64_encode(reinterpret_cast<const guchar*>(publicKey.data()), 32);
    in.info = Json{{"bundleIdentifier", kBundleIdentifier},
                   {"QuorvelBuildChannel", "trial"},
                   {"updateFeedURL", server.url("/appcast.xml")},
                   {"updatePublicKey", key},
                   {"updateTrustFile", servers.certs.caFile().string()}};
    g_free(key);
    in.bundleIdentifier = kBundleIdentifier;
    in.bundleDir = (fs::path(tmp.path()) / "Quorvel").string();
    in.currentVersion = "0.1.0";
    in.settingsPath = (fs::path(tmp.path()) / "settings.ini").string();
    in.downloadDir = (fs::path(tmp.path()) / "ours").string();
    in.releaseFeedURL = "https://quorvel.invalid/appcast.xml";
    Updates updates(std::move(in));
    UpdateItem item;
    item.version = "0.2.0";
    item.url = server.url("/big.tar.gz");
    item.length = size;
    item.signature = signature;
    std::optional<std::optional<std::string>> result;
    updates.download(
        item, [](double) {}, [&](std::optional<std::string> error) { result = error; });
    while (!result) g_main_context_iteration(nullptr, TRUE);
    return result->has_value();
  });

  const Figure anchor = inChild([&] {
    // The same download to a file, then the check as it was: the file read
    // into a string stream, its text copied out, OpenSSL's one-shot check.
    const std::string path = (fs::path(tmp.path()) / "anchor.part").string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    CURL* curl = curl_easy_init();
    const std::string url = server.url("/big.tar.gz");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, servers.certs.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, toFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    ::fsync(fd);
    ::close(fd);
    if (code != CURLE_OK) return false;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const bool valid = verifyRelease(bytes.str(), size, signature, publicKey);
    ::unlink(path.c_str());
    return !valid;
  });
  fs::remove(served);

  auto mib = [](long kib) { return double(kib) / 1024.0; };
  std::printf("a %ld MiB download with a wrong signature, peak resident memory\n", megabytes);
  std::printf(
      "  ours   (to a file, checked from the file): %7.1f MiB -> %7.1f MiB (+%.1f MiB), "
      "%.2f s, refused: %s\n",
      mib(ours.baseKiB), mib(ours.peakKiB), mib(ours.peakKiB - ours.baseKiB), ours.seconds,
      ours.refused ? "yes" : "NO");
  std::printf(
      "  anchor (read back, OpenSSL one-shot):      %7.1f MiB -> %7.1f MiB (+%.1f MiB), "
      "%.2f s, refused: %s\n",
      mib(anchor.baseKiB), mib(anchor.peakKiB), mib(anchor.peakKiB - anchor.baseKiB),
      anchor.seconds, anchor.refused ? "yes" : "NO");
  const double growthOurs = double(ours.peakKiB - ours.baseKiB);
  const double growthAnchor = double(anchor.peakKiB - anchor.baseKiB);
  if (growthOurs > 0) std::printf("  growth ours / anchor: %.3f\n", growthOurs / growthAnchor);
  return ours.refused && anchor.refused ? 0 : 1;
}
