// Start-up: exec of the application to its launch-check file, against a bare
// WebKitGTK window loading the same page from a file (the floor), measured
// alternately in the same run, once as first starts (empty caches) and once as
// later starts (the cache folder kept between runs, as on a person's machine:
// under Xvfb GTK renders with llvmpipe, whose compiled shaders land there).
// Needs a display (run under xvfb-run).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& marker) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string pair = *e;
    if (pair.rfind("QUORVEL_", 0) == 0 || pair.rfind("HOME=", 0) == 0 ||
        pair.rfind("XDG_DATA_HOME=", 0) == 0 || pair.rfind("XDG_CACHE_HOME=", 0) == 0 ||
        pair.rfind("XDG_CONFIG_HOME=", 0) == 0)
      continue;
    env.push_back(pair);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  double seconds = -1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (fs::exists(marker)) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  double ours, floor;
};

// cache: the XDG cache folder every run uses, or empty for a fresh one per
// run (a first start ever: no shader cache, no font cache of our own).
Pair measure(const std::string& base, int rounds, const std::string& cache) {
  std::string page = std::string(QUORVEL_BUNDLE_DIR) + "/Resources/dist/index.html";
  std::vector<double> ours, floor;
  for (int i = 0; i < rounds + 1; ++i) {
    std::string dir = base + "/run" + std::to_string(i) + (cache.empty() ? "-cold" : "-warm");
    fs::create_directories(dir + "/check");
    fs::create_directories(dir + "/home");
    std::string cacheDir = cache.empty() ? dir + "/home/cache" : cache;
    std::vector<std::string> env = {"HOME=" + dir + "/home", "XDG_DATA_HOME=" + dir + "/home/data",
                                    "XDG_CACHE_HOME=" + cacheDir,
                                    "XDG_CONFIG_HOME=" + dir + "/home/config", "GTK_A11Y=none"};
    std::vector<std::string> appEnv = env;
    appEnv.push_back("QUORVEL_LAUNCH_CHECK=" + dir + "/check");
    double a =
        runOnce({std::string(QUORVEL_BUNDLE_DIR) + "/Quorvel"}, appEnv, dir + "/check/launched");
    double b =
        runOnce({MINIMAL_WEBVIEW, page, dir + "/floor-mounted"}, env, dir + "/floor-mounted");
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a run did not mount within 60 s\n");
      std::exit(1);
    }
    if (i == 0) continue;  // warm-up (and, with a shared cache, filling it)
    ours.push_back(a);
    floor.push_back(b);
  }
  return {median(ours), median(floor)};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char pattern[] = "/tmp/quorvel-startup-XXXXXX";
  std::string base = mkdtemp(pattern);
  fs::create_directories(base + "/shared-cache");
  Pair cold = measure(base, rounds, "");
  Pair warm = measure(base, rounds, base + "/shared-cache");
  fs::remove_all(base);
  std::printf("start-up, exec to mounted page (median of %d each)\n", rounds);
  std::printf("                               first start   later starts (caches kept)\n");
  std::printf("  Quorvel (launch-check file): %8.1f ms   %8.1f ms\n", cold.ours * 1000,
              warm.ours * 1000);
  std::printf("  bare WebKitGTK window:       %8.1f ms   %8.1f ms\n", cold.floor * 1000,
              warm.floor * 1000);
  std::printf("  ratio ours/floor:            %8.2f      %8.2f     (goal <= 1.20)\n",
              cold.ours / cold.floor, warm.ours / warm.floor);
  return 0;
}
