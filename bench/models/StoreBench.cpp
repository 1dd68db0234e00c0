// Store benchmarks, each printed beside its anchor, measured in the same run.
//
//  1. sha256File on a 2 GiB file against `openssl dgst -sha256` on the same
//     file (both from the page cache after a warm-up; best of three each,
//     alternating). Goal: at least 0.95 of openssl's throughput.
//  2. installedEntry and collectGarbage on a store of 1,000 entries, one of
//     them with 10,000 files, against `find -printf '%s'` over the same large
//     entry (a listing with sizes, the least such a check can do). Every file
//     is sparse and pinned as 1 GiB (the large entry's as 1 MiB): a call that
//     hashed would read about a terabyte, so the times show that none does.
//
// Usage: StoreBench [--dir DIR] [--gib N] [--skip-hash] [--skip-store]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "models/FilePrimitives.h"
#include "models/ModelStore.h"

namespace fs = std::filesystem;
using namespace ostrevo::models;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

void makeDataFile(const fs::path& path, std::int64_t bytes) {
  std::vector<unsigned char> block(4 << 20);
  std::mt19937_64 random(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    const auto v = random();
    std::memcpy(&block[i], &v, 8);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::int64_t written = 0; written < bytes;) {
    const size_t n = static_cast<size_t>(std::min<std::int64_t>(block.size(), bytes - written));
    block[0] = static_cast<unsigned char>(written >> 22);  // no two blocks alike
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      std::exit(1);
    }
    written += static_cast<std::int64_t>(n);
  }
  ::close(fd);
}

void hashBench(const fs::path& dir, int gib) {
  const fs::path file = dir / "hash.bin";
  const std::int64_t bytes = static_cast<std::int64_t>(gib) << 30;
  std::cout << "sha256File on a " << gib << " GiB file\n";
  makeDataFile(file, bytes);
  const std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";

  // Warm-up: both read the file once into the page cache.
  const std::string ours = sha256File(file).sha256;
  const std::string theirs = run(command).substr(0, 64);
  if (ours != theirs) {
    std::cerr << "digests differ: " << ours << " vs " << theirs << "\n";
    std::exit(1);
  }
  double bestOurs = 1e9, bestTheirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    run(command);
    bestTheirs = std::min(bestTheirs, seconds(Clock::now() - start));
    start = Clock::now();
    sha256File(file);
    bestOurs = std::min(bestOurs, seconds(Clock::now() - start));
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("  ours   sha256File          %8.1f MiB/s  (%.3f s)\n", mib / bestOurs, bestOurs);
  std::printf("  anchor openssl dgst -sha256 %7.1f MiB/s  (%.3f s)\n", mib / bestTheirs,
              bestTheirs);
  std::printf("  ratio  %.3f  (goal >= 0.95)\n\n", bestTheirs / bestOurs);
  fs::remove(file);
}

ModelManifest sparseEntry(const ModelStore& store, const std::string& repository, int files,
                          std::int64_t size) {
  std::vector<ModelFile> pins;
  for (int i = 0; i < files; ++i) {
    const std::string path =
        files == 1 ? "model.bin"
                   : "shard" + std::to_string(i / 100) + "/part" + std::to_string(i) + ".bin";
    // Never hashed here, so any well-formed digest will do.
    pins.emplace_back(path, size, std::string(64, 'a'), "https://hub.test/" + path);
  }
  ModelManifest manifest(repository, std::string(40, 'b'), pins);
  const fs::path entry = store.entryURL(manifest);
  for (const auto& pin : manifest.files) {
    const fs::path p = entry / pin.path;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      std::perror("sparse file");
      std::exit(1);
    }
    ::close(fd);
  }
  store.writeEntryRecord(manifest);
  return manifest;
}

template <typename F>
double perCall(int calls, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return seconds(Clock::now() - start) / calls;
}

void storeBench(const fs::path& dir) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const ModelStore store(dir / "store");
  store.ensureLayout();
  std::cout << "Store of 1,000 entries (one with 10,000 files), sparse files\n";
  const auto start = Clock::now();
  const ModelManifest large = sparseEntry(store, "owner/large", 10000, 1 << 20);
  std::vector<ModelManifest> all{large};
  for (int i = 1; i < 1000; ++i)
    all.push_back(sparseEntry(store, "owner/model" + std::to_string(i), 1, std::int64_t(1) << 30));
  std::printf("  built in %.1f s\n", seconds(Clock::now() - start));

  const double small = perCall(2000, [&] {
    if (!store.installedEntry(all[500])) std::exit(1);
  });
  const double big = perCall(50, [&] {
    if (!store.installedEntry(large)) std::exit(1);
  });
  const std::string find =
      "find '" + store.entryURL(large).string() + "' -type f -printf '%s\\n' > /dev/null";
  const double anchor = perCall(20, [&] { std::system(find.c_str()); });
  std::printf("  ours   installedEntry, 1 file        %10.3f ms/call\n", small * 1e3);
  std::printf("  ours   installedEntry, 10,000 files  %10.3f ms/call\n", big * 1e3);
  std::printf("  anchor find -printf %%s, 10,000 files %10.3f ms/call\n", anchor * 1e3);
  std::printf("  ratio  installedEntry / find           %.2f\n", big / anchor);

  // Collection with every entry in use: the uses are read, nothing else.
  store.recordUses("bench.app", all);
  const double inUse = perCall(20, [&] {
    if (!store.collectGarbage().empty()) std::exit(1);
  });
  // Nothing in use but every entry locked by another holder: each entry's
  // record and listing are checked, then the busy lock keeps it.
  store.recordUses("bench.app", {});
  std::vector<ModelFileLock> held;
  for (const auto& m : all)
    held.push_back(*ModelFileLock::tryAcquire(store.lockURL(m.entryName())));
  const double checked = perCall(5, [&] {
    if (!store.collectGarbage().empty()) std::exit(1);
  });
  held.clear();
  std::printf("  ours   collectGarbage, all in use    %10.3f ms/call\n", inUse * 1e3);
  std::printf("  ours   collectGarbage, all checked   %10.3f ms/call\n", checked * 1e3);
  std::printf("  (a call that hashed would read %.0f GiB)\n\n",
              (999.0 * (1 << 30) + 10000.0 * (1 << 20)) / (1 << 30));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int gib = 2;
  bool hash = true, storeOps = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc)
      base = argv[++i];
    else if (arg == "--gib" && i + 1 < argc)
      gib = std::atoi(argv[++i]);
    else if (arg == "--skip-hash")
      hash = false;
    else if (arg == "--skip-store")
      storeOps = false;
    else {
      std::cerr << "usage: StoreBench [--dir DIR] [--gib N] [--skip-hash] [--skip-store]\n";
      return 64;
    }
  }
  std::string pattern = (base / "store-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  if (hash) hashBench(dir, gib);
  if (storeOps) storeBench(dir);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all);
  fs::remove_all(dir);
  return 0;
}
