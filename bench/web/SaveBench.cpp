// A 30 MiB video's trip from the page's base64 text to the disk: strict
// decoding (ours) against GLib's lenient decoder (the anchor), and the whole
// write through a flushed temporary file renamed over the target (ours)
// against a plain write of the same bytes without a flush (the anchor), on
// the same bytes in the same run. Medians of several runs.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/ReplaceFile.h"

namespace {

constexpr int kRuns = 9;
constexpr std::size_t kBytes = 30u << 20;

double nowMs() { return g_get_monotonic_time() / 1000.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* what, double ours, double anchor) {
  std::printf("%-34s ours %8.1f ms   anchor %8.1f ms   ratio %.2f\n", what, ours, anchor,
              ours / anchor);
}

}  // namespace

int main() {
  std::mt19937 random(5);
  std::string bytes(kBytes, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  const std::string text = quorvel::core::encodeBase64(bytes);

  std::vector<double> ours, anchor;
  for (int i = 0; i < kRuns; ++i) {
    double start = nowMs();
    auto decoded = quorvel::core::decodeBase64(text);
    ours.push_back(nowMs() - start);
    if (!decoded || *decoded != bytes) return 1;

    start = nowMs();
    gsize length = 0;
    guchar* glib = g_base64_decode(text.c_str(), &length);
    anchor.push_back(nowMs() - start);
    if (length != bytes.size()) return 1;
    g_free(glib);
  }
  print("decode 40 MiB of base64 text", median(ours), median(anchor));

  char folder[] = "/tmp/quorvel-save-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::string target = std::string(folder) + "/video.mp4";
  ours.clear();
  anchor.clear();
  for (int i = 0; i < kRuns; ++i) {
    double start = nowMs();
    if (!quorvel::core::replaceFile(target, bytes)) return 1;
    ours.push_back(nowMs() - start);

    start = nowMs();
    std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    anchor.push_back(nowMs() - start);
  }
  ::unlink(target.c_str());
  ::rmdir(folder);
  print("write 30 MiB (flushed + renamed)", median(ours), median(anchor));
  return 0;
}
