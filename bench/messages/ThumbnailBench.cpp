// Prints the time thumbnailDataURI takes for a 4032 x 3024 camera-like JPEG
// (largest size 640, no PNG) beside vipsthumbnail making a 640-pixel JPEG at
// quality 80 from the same file, both medians of the same number of runs in
// this process's run, and the ratio. vipsthumbnail is timed as the command a
// person would run, so its figure includes its process start.
//
// Usage: ThumbnailBench [runs]
#include "messages/Thumbnail.h"
#include "tests/fixtures/ImageFixtures.h"

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool runVips(const std::string& in, const std::string& out) {
  const std::string output = out + "[Q=80]";
  const char* argv[] = {"vipsthumbnail", in.c_str(), "--size", "640", "-o", output.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  gchar* tmp = g_dir_make_tmp("quorvel-thumbbench-XXXXXX", nullptr);
  if (!tmp) return 1;
  const std::filesystem::path dir(tmp);
  g_free(tmp);
  const std::string photo = (dir / "photo.jpg").string();
  const std::string vipsOut = (dir / "vips.jpg").string();
  const std::string tiny = (dir / "tiny.jpg").string();
  const std::string tinyOut = (dir / "tiny-out.jpg").string();
  quorvel::fixtures::writePhotoLikeJpeg(photo, 4032, 3024);
  quorvel::fixtures::writePhotoLikeJpeg(tiny, 64, 48);

  // Warm both once (loader modules, page cache).
  const auto ours = quorvel::messages::thumbnailDataURI(photo, 640, false);
  if (!ours || !runVips(photo, vipsOut)) {
    std::fprintf(stderr, "warm-up failed: ours %s, vipsthumbnail %s\n", ours ? "ok" : "failed",
                 std::filesystem::exists(vipsOut) ? "ok" : "failed");
    return 1;
  }

  std::vector<double> oursMs, vipsMs, startMs;
  for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same machine load
    auto t0 = Clock::now();
    const auto uri = quorvel::messages::thumbnailDataURI(photo, 640, false);
    auto t1 = Clock::now();
    const bool vipsOk = runVips(photo, vipsOut);
    auto t2 = Clock::now();
    const bool tinyOk = runVips(tiny, tinyOut);
    auto t3 = Clock::now();
    if (!uri || !vipsOk || !tinyOk) return 1;
    startMs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    oursMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    vipsMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }

  const double a = median(oursMs), b = median(vipsMs);
  std::printf("picture: %s, %ju bytes, 4032x3024; %d runs each\n", photo.c_str(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(photo)), runs);
  std::printf("thumbnailDataURI(640, jpeg): median %.1f ms (data URI %zu chars)\n", a, ours->size());
  std::printf("vipsthumbnail --size 640 Q=80: median %.1f ms (%ju bytes)\n", b,
              static_cast<std::uintmax_t>(std::filesystem::file_size(vipsOut)));
  std::printf("ratio ours/vipsthumbnail: %.2f (goal <= 1.5)\n", a / b);
  // vipsthumbnail on a 64 x 48 picture: nearly all process start and library set-up.
  const double start = median(startMs);
  std::printf("vipsthumbnail on a 64x48 JPEG (its start-up floor): median %.1f ms\n", start);
  if (b > start) std::printf("ratio ours/(vipsthumbnail - floor): %.2f\n", a / (b - start));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
