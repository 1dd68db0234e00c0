// The llama-server supervisor's two costs, on the real llama-server and the
// tiny test model:
//
//  cold start   the first endpoint() of a new supervisor (fresh state
//               directory), against llama-server's own time from exec to the
//               first /health 200, the same arguments and environment, polled
//               every millisecond. Rounds interleaved; medians and their ratio.
//               Goal: ours <= 1.1 x anchor + 50 ms.
//  idle memory  this process's resident memory before a supervisor exists and
//               after several start / request / idle-stop cycles, and whether
//               any server process is left. Goal: no process left, within 5 MiB.
//
// usage: models_supervisor_bench [--rounds N] [--cycles N]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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

#include "models/LlamaServerSupervisor.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrevo::models::LlamaServerConfiguration;
using ostrevo::models::LlamaServerSupervisor;

namespace {

// Both paths are macros that the build must define as string literals.
const fs::path kLlamaServer = LLAMA_SERVER;
const fs::path kTinyModel = TINY_LLAMA_MODEL;

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's rounds stay in the order they ran, which main relies on when it
// prints them. An even count gives the mean of the middle two: 10, 20, 30, 40 gives 25.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// curl treats any count other than the one it passed as a write error, so the full count is
// returned. Without a write function the bodies would go to stdout, among the results.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Returns the HTTP status, or 0 when the transfer itself failed, so a refused connection is simply
// "not 200" to the polling caller. A non-null post makes it a POST; curl does not copy that text,
// so it must live until the call returns.
long status(const std::string& url, const std::string& header = {},
            const std::string* post = nullptr) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
  long code = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return code;
}

// Binding to port 0 lets the kernel choose. The socket is closed before returning so that
// llama-server can bind the port itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// llama-server started by hand exactly as the supervisor starts it; the time
// from exec to the first /health 200.
double anchorColdStart(const fs::path& dir) {
  fs::create_directories(dir / "home/config");
  fs::create_directories(dir / "home/cache");
  const std::string key(64, 'a');
  // The temporary stream is destroyed at the end of this statement, so the key is in the file
  // before the server starts.
  std::ofstream(dir / "key") << key << "\n";
  const int port = freePort();
  const std::string portText = std::to_string(port);
  // Context size and GPU layers come from the default configuration, which oursColdStart leaves
  // unchanged too, so both sides load the model with the same settings.
  const LlamaServerConfiguration defaults;
  std::vector<std::string> args = {kLlamaServer.string(),
                                   "-m",
                                   kTinyModel.string(),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   portText,
                                   "--api-key-file",
                                   (dir / "key").string(),
                                   "--jinja",
                                   "--reasoning",
                                   "off",
                                   "-c",
                                   std::to_string(defaults.contextSize),
                                   "-np",
                                   "1",
                                   "-ctk",
                                   "f16",
                                   "-ctv",
                                   "f16",
                                   "-ngl",
                                   std::to_string(defaults.gpuLayers),
                                   "--no-webui"};
  const char* tmp = std::getenv("TMPDIR");
  // This is the server's whole environment; nothing else is inherited from the bench.
  std::vector<std::string> env = {"LLAMA_SERVER_ROUTER_PORT=" + portText,
                                  "PATH=/usr/bin:/bin",
                                  "HOME=" + (dir / "home").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
                                  "XDG_CACHE_HOME=" + (dir / "home/cache").string(),
                                  std::string("TMPDIR=") + (tmp && *tmp ? tmp : "/tmp")};
  // These arrays point into the strings of args and env, which must therefore stay unchanged until
  // the spawn. Each ends in the null that posix_spawn needs.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The read end becomes the server's stdin, and this process keeps the write end open until after
  // the SIGTERM, so the server sees no end of input while it is timed. O_CLOEXEC keeps the
  // original descriptors out of the server; the copy made by dup2 stays open.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (dir / "anchor.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: stdout must already be the log when stderr is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // Taken before the spawn, so creating the process is part of the anchor's time.
  const auto start = Clock::now();
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start llama-server");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  const std::string health = "http://127.0.0.1:" + portText + "/health";
  // Any answer but 200, including the 0 of a refused connection, means try again. The result can
  // be late by about one request and the 1 ms sleep.
  while (status(health) != 200) {
    if (Clock::now() - start > 120s) throw std::runtime_error("anchor never ready");
    std::this_thread::sleep_for(1ms);
  }
  // Read before the server is told to stop, so its shutdown is not counted. The waitpid below then
  // makes sure it is gone before the next measurement begins.
  const double elapsed = ms(Clock::now() - start);
  ::kill(pid, SIGTERM);
  ::close(in[1]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return elapsed;
}

// Building the supervisor and shutting it down both fall outside the timed part, which is the
// endpoint() call alone.
double oursColdStart(const fs::path& dir) {
  LlamaServerConfiguration config;
  config.executable = kLlamaServer;
  config.stateDirectory = dir;
  LlamaServerSupervisor supervisor(config);
  const auto start = Clock::now();
  supervisor.endpoint(kTinyModel);
  const double elapsed = ms(Clock::now() - start);
  supervisor.shutdown();
  return elapsed;
}

// The kernel gives the figure in kB after the 6 characters of "VmRSS:", and atol skips the blanks
// between. Returns -1 if the line is not found.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Processes whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ")", so parsing
    // starts after the last one: "42 (a) b) S 7" gives state S and parent 7. A process that ended
    // meanwhile leaves no usable text and is skipped. A child that has exited but was not reaped
    // is still listed, and so counts as left.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self)
      found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, cycles = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[i + 1]);
  }
  // Checked before anything is created or measured, so a missing server ends the bench with a hint
  // on how to get it.
  if (::access(kLlamaServer.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: run scripts/setup\n", kLlamaServer.c_str());
    return 1;
  }
  char pattern[] = "/tmp/supervisor-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);

  // Idle memory first, from a process that has not run a server yet.
  // curl's global state is set up before the first figure: an application
  // that uses the package has it already, and it never goes away.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const long before = residentKiB();
  {
    LlamaServerConfiguration config;
    config.executable = kLlamaServer;
    config.stateDirectory = dir / "idle";
    // A short timeout, because each cycle below waits for a real idle stop.
    config.idleTimeout = 1s;
    // Declared before the supervisor, so it outlives it: the callback holds a reference to this
    // counter. It is atomic so that the callback may run on another thread while main polls it.
    std::atomic<int> stops{0};
    config.onIdleStop = [&] { ++stops; };
    LlamaServerSupervisor supervisor(config);
    const std::string body =
        R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":20,"temperature":0})";
    for (int cycle = 0; cycle < cycles; ++cycle) {
      // Fixed before the server is started, so a stop that comes early still counts: the first
      // cycle waits for stops to reach 1, the second for 2.
      const int wanted = stops + 1;
      const auto endpoint = supervisor.endpoint(kTinyModel);
      // The request goes out through curl, not through a supervisor method, so these two calls
      // tell the supervisor when it begins and ends.
      supervisor.beginRequest();
      const long code =
          status(endpoint.chatCompletionsURL(), endpoint.authorizationHeader(), &body);
      supervisor.endRequest();
      // A bad answer is reported but does not end the run; the cycle still waits for its idle
      // stop.
      if (code != 200) std::fprintf(stderr, "chat answered %ld\n", code);
      while (stops < wanted) std::this_thread::sleep_for(10ms);
    }
  }
  // Read after the block has destroyed the supervisor, and before the cold starts below, so both
  // figures describe the idle cycles alone.
  const long after = residentKiB();
  const auto left = children();
  // Resident sizes are in KiB, so dividing by 1024 gives MiB and the limit is 5 * 1024 = 5120. The
  // absolute difference is tested, so a drop of more than 5 MiB is also printed as MISSED.
  std::printf("idle memory after %d start/request/idle-stop cycles:\n", cycles);
  std::printf(
      "  RSS before %.1f MiB, after %.1f MiB, difference %+.2f MiB (goal within 5 MiB): %s\n",
      before / 1024.0, after / 1024.0, (after - before) / 1024.0,
      std::labs(after - before) <= 5 * 1024 ? "met" : "MISSED");
  std::printf("  server processes left: %zu (goal 0): %s\n", left.size(),
              left.empty() ? "met" : "MISSED");

  std::vector<double> ours, anchor;
  for (int round = 0; round < rounds; ++round) {
    // A directory of its own for each round, so neither side finds state left by an earlier one.
    const fs::path roundDir = dir / ("round" + std::to_string(round));
    // Alternate which side goes first so that neither always gets a warmer cache.
    if (round % 2 == 0) {
      ours.push_back(oursColdStart(roundDir / "ours"));
      anchor.push_back(anchorColdStart(roundDir / "anchor"));
    } else {
      anchor.push_back(anchorColdStart(roundDir / "anchor"));
      ours.push_back(oursColdStart(roundDir / "ours"));
    }
  }
  const double o = median(ours), a = median(anchor);
  std::printf("cold start, median of %d rounds (tiny model, default configuration):\n", rounds);
  std::printf("  ours (first endpoint())        %8.1f ms\n", o);
  std::printf("  llama-server exec to /health   %8.1f ms\n", a);
  // An anchor of 200 ms gives a goal of 1.1 * 200 + 50 = 270 ms.
  std::printf("  ratio %.3f; goal ours <= 1.1 x anchor + 50 ms = %.1f ms: %s\n", o / a,
              1.1 * a + 50, o <= 1.1 * a + 50 ? "met" : "MISSED");
  std::printf("  rounds ours:  ");
  for (double v : ours) std::printf(" %.0f", v);
  std::printf("\n  rounds anchor:");
  for (double v : anchor) std::printf(" %.0f", v);
  std::printf("\n");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // A missed goal shows in the printed text, not in the exit status.
  return 0;
}
