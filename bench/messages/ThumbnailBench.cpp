// Prints the time thumbnailDataURI takes for a 4032 x 3024 camera-like JPEG
// (largest size 640, no PNG) beside vipsthumbnail making a 640-pixel JPEG at
// quality 80 from the same file, both medians of the same number of runs in
// this process's run, and the ratio. vipsthumbnail is timed as the command a
// person would run, so its figure includes its process start.
//
// Usage: ThumbnailBench [runs]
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

#include "messages/Thumbnail.h"
#include "tests/fixtures/ImageFixtures.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool runVips(const std::string& in, const std::string& out) {
  const std::string output = out + "[Q=80]";
  const char* argv[] = {"vipsthumbnail", in.c_str(), "--size", "640", "-o",
                        output.c_str(),  nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

struct Figures {
  double ours = 0, vips = 0, floor = 0;
  std::size_t uriSize = 0;
  std::uintmax_t vipsBytes = 0;
};

// Interleaved runs, so both sides see the same machine load.
bool measure(const std::string& photo, const std::string& vipsOut, const std::string& tiny,
             const std::string& tinyOut, int runs, Figures& f) {
  const auto warm = quorvel::messages::thumbnailDataURI(photo, 640, false);
  if (!warm || !runVips(photo, vipsOut)) return false;
  std::vector<double> oursMs, vipsMs, startMs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const auto uri = quorvel::messages::thumbnailDataURI(photo, 640, false);
    auto t1 = Clock::now();
    const bool vipsOk = runVips(photo, vipsOut);
    auto t2 = Clock::now();
    const bool tinyOk = runVips(tiny, tinyOut);
    auto t3 = Clock::now();
    if (!uri || !vipsOk || !tinyOk) return false;
    oursMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    vipsMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    startMs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  f.ours = median(oursMs);
  f.vips = median(vipsMs);
  f.floor = median(startMs);
  f.uriSize = warm->size();
  f.vipsBytes = std::filesystem::file_size(vipsOut);
  return true;
}

void print(const char* what, const std::string& photo, int runs, const Figures& f) {
  std::printf("%s: 4032x3024, %ju bytes; %d runs each\n", what,
              static_cast<std::uintmax_t>(std::filesystem::file_size(photo)), runs);
  std::printf("  thumbnailDataURI(640, jpeg): median %.1f ms (data URI %zu chars)\n", f.ours,
              f.uriSize);
  std::printf("  vipsthumbnail --size 640 Q=80: median %.1f ms (%ju bytes)\n", f.vips, f.vipsBytes);
  std::printf("  ratio ours/vipsthumbnail: %.2f (goal <= 1.5)\n", f.ours / f.vips);
  // vipsthumbnail on a 64 x 48 picture: nearly all process start and library set-up.
  std::printf("  vipsthumbnail on a 64x48 JPEG (its start-up floor): median %.1f ms\n", f.floor);
  if (f.vips > f.floor)
    std::printf("  ratio ours/(vipsthumbnail - floor): %.2f\n", f.ours / (f.vips - f.floor));
}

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

  Figures photoFigures;
  if (!measure(photo, vipsOut, tiny, tinyOut, runs, photoFigures)) {
    std::fprintf(stderr, "thumbnailDataURI or vipsthumbnail failed on the photo\n");
    return 1;
  }
  print("camera-like photo", photo, runs, photoFigures);

  // Noise does not fit the budget at 640, so ours walks down the size steps
  // (one load at size per step) while vipsthumbnail still writes one 640 JPEG.
  const std::string noisy = (dir / "noisy.jpg").string();
  quorvel::fixtures::writeNoisyJpeg(noisy, 4032, 3024);
  Figures noisyFigures;
  if (!measure(noisy, vipsOut, tiny, tinyOut, runs, noisyFigures)) {
    std::fprintf(stderr, "thumbnailDataURI or vipsthumbnail failed on the noisy picture\n");
    return 1;
  }
  print("noise (worst case, several size steps)", noisy, runs, noisyFigures);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
