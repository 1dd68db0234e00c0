#include "models/LlamaServerSupervisor.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "models/FilePrimitives.h"
#include "models/ModelManifest.h"

namespace ostrevo::models {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr const char* kSubsystem = "com.ostrevo.models";
constexpr const char* kCategory = "llama-server";
constexpr const char* kHost = "127.0.0.1";
constexpr std::int64_t kRecordLimit = 65536;
constexpr size_t kLogTailBytes = 2000;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char buffer[256];
  va_list args;
  va_start(args, pattern);
  const int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

void logEvent(GLogLevelFlags level, const std::string& text) {
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kSubsystem, -1},
      {"CATEGORY", kCategory, -1},
      {"MESSAGE", text.c_str(), -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

// Idle time counts while the machine sleeps, like a person's sense of "unused".
nanoseconds continuousNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// Runs under our user. A zombie whose parent has not reaped it yet serves
// no one, and a process of another user that holds the number is no client
// or owner of ours (a signal-0 probe answering EPERM means exactly that).
bool processRuns(std::int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return false;
  return processOwnership(static_cast<std::int32_t>(pid)) == ProcessOwnership::ours;
}

// The process identifier a client file or log name begins with ("PID.UUID...").
std::optional<std::int64_t> leadingPid(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view digits = name.substr(0, dot);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Sleeps unless `stop` is requested first; false when it was.
bool pause(milliseconds duration, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

// A store primitive failed below the state directory: the short text it
// carries is the reason.
template <typename F>
auto storeStep(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const ModelStoreError& error) {
    throw LlamaServerError::unavailable(error.payload());
  } catch (const std::system_error& error) {
    throw LlamaServerError::unavailable(error.what());
  }
}

// --- HTTP ----------------------------------------------------------------------

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The status of a GET, or 0 for any transport error. Direct to loopback, no
// proxy, nothing cached, short limits: a server that cannot answer in time is
// not ready yet.
long httpStatus(const std::string& url, const std::string* authorizationHeader) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) return 0;
  curl_slist* headers = nullptr;
  if (authorizationHeader) headers = curl_slist_append(headers, authorizationHeader->c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 4000L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  long status = 0;
  if (curl_easy_perform(handle) == CURLE_OK)
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return status;
}

bool healthy(const LlamaServerEndpoint& endpoint) {
  if (httpStatus(endpoint.url("health"), nullptr) != 200) return false;
  const std::string header = endpoint.authorizationHeader();
  return httpStatus(endpoint.url("v1/models"), &header) == 200;
}

// --- ISO-8601 ------------------------------------------------------------------

std::string iso8601(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
// Years outside 1900...2200 are refused: the record comes from any process of
// the user, and the clock's range is finite.
std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text) {
  size_t at = 0;
  auto number = [&](size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    out = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += digits;
    return true;
  };
  auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second))
    return std::nullopt;
  if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::int64_t nanos = 0;
  if (literal('.')) {
    size_t digits = 0;
    std::int64_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanos += (text[at] - '0') * scale, scale /= 10;
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (literal('Z')) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int hours, minutes;
    if (!number(2, hours) || !literal(':') || !number(2, minutes) || hours > 23 || minutes > 59)
      return std::nullopt;
    offset = sign * (hours * 3600 + minutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), then seconds.
  const int y = year - (month <= 2);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

bool isHexKey(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string randomKey() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LlamaServerError::unavailable(std::string(LlamaServerError::noRandomKey));
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 0xF];
  }
  return key;
}

std::string userTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

// --- Configuration helpers -----------------------------------------------------------

std::optional<fs::path> bundledLlamaServer(const fs::path& bundleDirectory) {
  const fs::path candidate = standardized(bundleDirectory / "Helpers" / "llama-server");
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  return candidate;
}

fs::path defaultLlamaServerStateDirectory() {
  fs::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : g_get_home_dir()) / ".local" / "state";
  }
  return standardized(base / "Ostrevo" / "llama-server");
}

// --- Endpoint ------------------------------------------------------------------------

int LlamaServerEndpoint::port() const {
  const size_t colon = baseURL.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(baseURL.c_str() + colon + 1);
}

std::string LlamaServerEndpoint::url(std::string_view relative) const {
  std::string result = baseURL;
  if (result.empty() || result.back() != '/') result += '/';
  result += relative;
  return result;
}

std::string LlamaServerEndpoint::authorization() const { return "Bearer " + apiKey; }

std::string LlamaServerEndpoint::authorizationHeader() const {
  return "Authorization: " + authorization();
}

// --- Record --------------------------------------------------------------------------

bool LlamaServerRecord::isValid() const {
  return version == 1 && host == kHost && port >= 1024 && port <= 65535 && pid >= 2 &&
         ownerPID >= 2 && isHexKey(apiKey) && !model.empty() && model[0] == '/';
}

std::string LlamaServerRecord::encode() const {
  // nlohmann's object keeps its keys sorted.
  nlohmann::json json = {
      {"version", version},   {"host", host},
      {"port", port},         {"apiKey", apiKey},
      {"model", model},       {"pid", pid},
      {"ownerPID", ownerPID}, {"startedAt", iso8601(startedAt)},
  };
  if (executable) json["executable"] = *executable;
  if (processStartTime) json["processStartTime"] = *processStartTime;
  // A path need not be UTF-8; such a record then names no file and is never reused.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<LlamaServerRecord> LlamaServerRecord::decode(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto string = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = integer("version"), port = integer("port"), pid = integer("pid"),
             owner = integer("ownerPID");
  const auto host = string("host"), apiKey = string("apiKey"), model = string("model"),
             started = string("startedAt");
  if (!version || !port || !pid || !owner || !host || !apiKey || !model || !started)
    return std::nullopt;
  if (*pid < INT32_MIN || *pid > INT32_MAX || *owner < INT32_MIN || *owner > INT32_MAX)
    return std::nullopt;
  const auto startedAt = parseIso8601(*started);
  if (!startedAt) return std::nullopt;
  LlamaServerRecord record;
  record.version = *version;
  record.host = *host;
  record.port = *port;
  record.apiKey = *apiKey;
  record.model = *model;
  record.pid = static_cast<std::int32_t>(*pid);
  record.ownerPID = static_cast<std::int32_t>(*owner);
  record.startedAt = *startedAt;
  record.executable = string("executable");
  if (const auto it = json.find("processStartTime"); it != json.end() && it->is_number_unsigned())
    record.processStartTime = it->get<std::uint64_t>();
  return record;
}

std::optional<ProcessIdentity> LlamaServerRecord::serverIdentity() const {
  if (!executable || executable->empty() || !processStartTime) return std::nullopt;
  return ProcessIdentity{pid, *executable, *processStartTime};
}

std::optional<LlamaServerRecord> LlamaServerRecord::read(const fs::path& stateDirectory) {
  std::optional<std::string> data;
  try {
    data = readSmallFile(standardized(stateDirectory) / "llama-server.json", kRecordLimit);
  } catch (const ModelStoreError&) {
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  auto record = decode(*data);
  if (!record || !record->isValid()) return std::nullopt;
  return record;
}

// --- Error ---------------------------------------------------------------------------

LlamaServerError::LlamaServerError(Kind kind, std::string payload, std::int32_t status,
                                   std::string logText)
    : kind_(kind), payload_(std::move(payload)), status_(status), logText_(std::move(logText)) {
  auto withLog = [this](std::string text) {
    if (!logText_.empty()) text += "\n" + logText_;
    return text;
  };
  switch (kind_) {
    case Kind::missingExecutable:
      description_ = "The local model server is missing: " + payload_ + ".";
      break;
    case Kind::missingModel:
      description_ = "The local model is not installed: " + payload_ + ".";
      break;
    case Kind::exited:
      description_ =
          withLog("The local model server stopped (status " + std::to_string(status_) + ").");
      break;
    case Kind::startupTimedOut:
      description_ = withLog("The local model server did not become ready in time.");
      break;
    case Kind::unavailable:
      description_ = "The local model server is unavailable: " + payload_ + ".";
      break;
  }
}

LlamaServerError LlamaServerError::missingExecutable(std::string path) {
  return {Kind::missingExecutable, std::move(path), 0, {}};
}
LlamaServerError LlamaServerError::missingModel(std::string path) {
  return {Kind::missingModel, std::move(path), 0, {}};
}
LlamaServerError LlamaServerError::exited(std::int32_t status, std::string logText) {
  return {Kind::exited, {}, status, std::move(logText)};
}
LlamaServerError LlamaServerError::startupTimedOut(std::string logText) {
  return {Kind::startupTimedOut, {}, 0, std::move(logText)};
}
LlamaServerError LlamaServerError::unavailable(std::string reason) {
  return {Kind::unavailable, std::move(reason), 0, {}};
}

std::string LlamaServerError::configFileReason(const fs::path& configFile) {
  return configFile.string() + " would configure the server; remove it to use local models";
}

// --- Log tail ------------------------------------------------------------------------

std::string llamaServerLogTail(const fs::path& logFile) {
  const int fd = ::open(logFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t start = st.st_size > static_cast<off_t>(kLogTailBytes)
                            ? st.st_size - static_cast<off_t>(kLogTailBytes)
                            : 0;
    bytes.resize(kLogTailBytes);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (bytes.empty()) return {};

  // Decode with U+FFFD for each invalid sequence (a cut through a character
  // at the start included), then back to UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string wide(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, nullptr, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, wide.data(), units, &status);
  std::string text(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), length, nullptr, wide.data(), units, &status);
  if (U_FAILURE(status)) return {};

  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t first = 0, last = text.size();
  while (first < last && isSpace(text[first])) ++first;
  while (last > first && isSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// --- The supervisor ------------------------------------------------------------------

namespace {

// Removes llama-server.json when it still names pid (and, when known, that
// run of it: a pid may be reused by a server started since). Needs the start
// lock, which a starting client may hold for a moment: retried for about half
// a second.
void removeRecordNaming(const fs::path& state, pid_t pid,
                        std::optional<std::uint64_t> startTime = std::nullopt) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(50));
    std::optional<ModelFileLock> lock;
    try {
      lock = ModelFileLock::tryAcquire(state / "llama-server.lock");
    } catch (const ModelStoreError& error) {
      logEvent(G_LOG_LEVEL_WARNING, "cannot remove the record: " + error.payload());
      return;
    }
    if (!lock) continue;
    const auto record = LlamaServerRecord::read(state);
    if (record && record->pid == pid &&
        !(startTime && record->processStartTime && *record->processStartTime != *startTime))
      ::unlink((state / "llama-server.json").c_str());
    return;
  }
  logEvent(G_LOG_LEVEL_WARNING, "cannot remove the record: the start lock stays busy");
}

// A server this process started. The reaper thread waits for it and stores
// its status; the status is only set after the process is reaped, and every
// signal is sent under the same mutex, so a signal never reaches a recycled pid.
struct OwnedServer {
  pid_t pid = -1;
  int stdinFd = -1;  // the write end of the child's standard input
  fs::path model;
  LlamaServerEndpoint endpoint;
  fs::path logURL;
  // Noted once it is ready, for the record (the program may have exec'd
  // another since the launch).
  ProcessIdentity identity;
  // Where its record lives, for clearing it when it ends on its own.
  fs::path stateDirectory;

  std::mutex mutex;
  std::condition_variable_any exitedCv;
  std::optional<int> exitStatus;
  bool stopping = false;
  std::atomic<bool> ready{false};

  // Written on exit and on a stop request; read by the readiness wait.
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~OwnedServer() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Our child, not reaped yet, so the pid is surely it: whether it runs under
  // our user and holds the listener on its port.
  bool holdsItsPort() {
    std::lock_guard lock(mutex);
    return !exitStatus && processOwnership(pid) == ProcessOwnership::ours &&
           holdsListeners(pid, endpoint.port());
  }
  // Once our child listens on 127.0.0.1, its port is the endpoint's.
  void learnPort() {
    std::lock_guard lock(mutex);
    if (exitStatus) return;
    if (const auto port = loopbackListeningPort(pid))
      endpoint.baseURL = "http://127.0.0.1:" + std::to_string(*port);
  }
  std::optional<int> status() {
    std::lock_guard lock(mutex);
    return exitStatus;
  }
  // Sends the signal while the process is not yet reaped.
  bool signal(int number) {
    std::lock_guard lock(mutex);
    if (exitStatus) return false;
    return ::kill(pid, number) == 0;
  }
  // True once exited within `limit`.
  bool waitExit(milliseconds limit) {
    std::unique_lock lock(mutex);
    return exitedCv.wait_for(lock, limit, [this] { return exitStatus.has_value(); });
  }
  void closeStdin() {
    std::lock_guard lock(mutex);
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
  }
};

void startReaper(const std::shared_ptr<OwnedServer>& server) {
  std::thread([server] {
    siginfo_t info{};
    // Wait without reaping so the pid stays ours until the status is stored.
    while (::waitid(P_PID, static_cast<id_t>(server->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    bool unexpected = false;
    int status = -1;
    {
      std::lock_guard lock(server->mutex);
      int raw = 0;
      pid_t reaped = -1;
      while ((reaped = ::waitpid(server->pid, &raw, 0)) < 0 && errno == EINTR) {
      }
      // Reaped elsewhere (SIGCHLD ignored, say): gone, with no status to tell.
      status = reaped == server->pid ? statusOf(raw) : -1;
      server->exitStatus = status;
      unexpected = !server->stopping;
      server->exitedCv.notify_all();
      server->wake();
    }
    if (unexpected) {
      logEvent(G_LOG_LEVEL_WARNING, format("llama-server pid %d exited unexpectedly with status %d",
                                           static_cast<int>(server->pid), status));
      // Stopped from outside, or crashed: no client may find it recorded.
      if (server->ready)
        removeRecordNaming(server->stateDirectory, server->pid, server->identity.startTime);
    }
  }).detach();
}

}  // namespace

struct LlamaServerSupervisor::State {
  LlamaServerConfiguration config;
  std::string clientID;
  fs::path state, clients, logs, home, keyFile, lockFile, recordFile;

  mutable std::mutex mutex;
  std::condition_variable_any changed;  // starting ended, monitor asked to stop
  std::shared_ptr<OwnedServer> owned;
  std::optional<LlamaServerEndpoint> shared;
  ProcessIdentity sharedIdentity;  // of `shared`, set with it
  bool starting = false;
  int inFlight = 0;
  nanoseconds lastActivity{};
  std::thread idleMonitor;
  bool monitorStop = false;

  fs::path clientFile() const { return clients / clientID; }

  void removeClientFile() const {
    if (::unlink(clientFile().c_str()) != 0 && errno != ENOENT)
      logEvent(G_LOG_LEVEL_WARNING,
               "cannot remove client file (errno " + std::to_string(errno) + ")");
  }

  // Creates or refreshes this client's file; its modification time is our last use.
  void recordClient() const {
    storeStep([&] { return ensureDirectory(clients, state); });
    const int fd = ::open(clientFile().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      throw LlamaServerError::unavailable(std::string(LlamaServerError::cannotRecordClient));
    const bool ok = ::futimens(fd, nullptr) == 0;
    ::close(fd);
    if (!ok) throw LlamaServerError::unavailable(std::string(LlamaServerError::cannotRecordClient));
  }

  void prepareDirectories() const {
    storeStep([&] {
      ensureDirectory(clients, state);
      ensureDirectory(logs, state);
      ensureDirectory(home / "config", state);
      ensureDirectory(home / "cache", state);
      return 0;
    });
    ::chmod(state.c_str(), 0700);
    // Logs of processes that are gone are nobody's.
    std::vector<std::string> names;
    try {
      names = listDirectory(logs);
    } catch (const std::exception&) {
    }
    for (const auto& name : names) {
      const auto pid = leadingPid(name);
      if (pid && !processRuns(*pid)) ::unlink((logs / name).c_str());
    }
  }

  bool otherClientsActive() const {
    std::vector<std::string> names;
    try {
      names = listDirectory(clients);
    } catch (const std::exception&) {
      return false;
    }
    const auto now = std::chrono::system_clock::now();
    bool active = false;
    for (const auto& name : names) {
      if (name == clientID) continue;
      const auto pid = leadingPid(name);
      if (!pid) continue;
      if (!processRuns(*pid)) {
        ::unlink((clients / name).c_str());
        continue;
      }
      struct stat st {};
      if (::fstatat(AT_FDCWD, (clients / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      if (now - modified <= config.idleTimeout) active = true;
    }
    return active;
  }

  // SIGTERM, up to stopTimeout, SIGKILL. The pipe closes right after SIGTERM:
  // llama-server finishes its clean-up on SIGTERM but then waits for the end
  // of its standard input, so keeping it open would turn every stop into a kill.
  void stopServer(const std::shared_ptr<OwnedServer>& server, bool recorded) const {
    if (recorded) removeRecordNaming(state, server->pid, server->identity.startTime);
    {
      std::lock_guard lock(server->mutex);
      server->stopping = true;
    }
    const bool signalled = server->signal(SIGTERM);
    server->closeStdin();
    if (signalled && !server->waitExit(config.stopTimeout)) {
      server->signal(SIGKILL);
      if (!server->waitExit(config.exitTimeout))
        logEvent(G_LOG_LEVEL_WARNING, format("llama-server pid %d did not exit after SIGKILL",
                                             static_cast<int>(server->pid)));
    }
    removeClientFile();
    logEvent(G_LOG_LEVEL_INFO,
             format("stopped llama-server pid %d", static_cast<int>(server->pid)));
  }

  // The key lives in this file only until the server has read it, so it is
  // written fresh (owner-only, never through a link) but not flushed to disk.
  void writeKeyFile(const std::string& key) const {
    ::unlink(keyFile.c_str());
    const int fd =
        ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = key + "\n";
    bool ok = fd >= 0;
    size_t written = 0;
    while (ok && written < line.size()) {
      const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) written += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ::unlink(keyFile.c_str());
      throw LlamaServerError::unavailable("cannot write " + keyFile.filename().string());
    }
  }

  std::shared_ptr<OwnedServer> launch(const fs::path& model) const {
    const fs::path& executable = config.executable;
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(executable.c_str(), X_OK) != 0)
      throw LlamaServerError::missingExecutable(executable.string());
    const fs::path configFile = standardized(config.systemConfigRoot / "etc/llama.cpp/config.ini");
    if (::lstat(configFile.c_str(), &st) == 0)
      throw LlamaServerError::unavailable(LlamaServerError::configFileReason(
          fs::path("/") / configFile.lexically_relative(standardized(config.systemConfigRoot))));

    const std::string key = randomKey();
    writeKeyFile(key);
    auto server = std::make_shared<OwnedServer>();
    server->model = model;
    server->logURL = logs / (clientID + ".log");
    const int logFd =
        ::open(server->logURL.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (logFd < 0) {
      ::unlink(keyFile.c_str());
      throw LlamaServerError::unavailable(std::string(LlamaServerError::cannotWriteLog));
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      ::close(logFd);
      ::unlink(keyFile.c_str());
      throw LlamaServerError::missingExecutable(executable.string());
    }

    // Port 0: the server binds whatever port the system gives it, in the same
    // step as it listens. A port chosen here and bound later could be taken
    // in between by anyone; the real one is read from the server's socket.
    const std::string portText = "0";
    const std::vector<std::string> arguments = {
        executable.string(),
        "-m",
        model.string(),
        "--host",
        kHost,
        "--port",
        portText,
        "--api-key-file",
        keyFile.string(),
        "--jinja",
        "--reasoning",
        "off",
        "-c",
        std::to_string(config.contextSize),
        "-np",
        "1",
        "-ctk",
        "f16",
        "-ctv",
        "f16",
        "-ngl",
        std::to_string(config.gpuLayers),
        "--no-webui",
    };
    const std::vector<std::string> environment = {
        "LLAMA_SERVER_ROUTER_PORT=" + portText,
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "TMPDIR=" + userTemporaryDirectory(),
    };
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The child gets the pipe as stdin, the log as stdout and stderr, and no
    // other descriptor; its own process group (a terminal's Ctrl+C reaches the
    // client, which decides), default signal handling and an empty mask.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, state.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    ::close(logFd);
    if (spawned != 0) {
      ::close(pipeFds[1]);
      ::unlink(keyFile.c_str());
      throw LlamaServerError::missingExecutable(executable.string());
    }
    server->pid = pid;
    server->stdinFd = pipeFds[1];
    server->stateDirectory = state;
    server->endpoint = LlamaServerEndpoint{"http://127.0.0.1:0", key, model,
                                           static_cast<std::int32_t>(pid), false};
    startReaper(server);
    return server;
  }

  // Polls the health check every pollInterval, and also as soon as the server
  // writes to its log: it logs as it finishes loading, so readiness is seen
  // when it happens rather than up to a poll interval later. An exit or a stop
  // request ends the wait at once.
  void waitUntilReady(OwnedServer& server, const std::stop_token& stop) const {
    const auto deadline = std::chrono::steady_clock::now() + config.startupTimeout;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) ::inotify_add_watch(watch, server.logURL.c_str(), IN_MODIFY);
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closeWatch{watch};
    std::stop_callback onStop(stop, [&server] { server.wake(); });
    while (true) {
      throwIfStopped(stop);
      if (const auto status = server.status())
        throw LlamaServerError::exited(*status, llamaServerLogTail(server.logURL));
      // Nothing, not even the health check, goes to a port before our child
      // holds every listener on it: whoever else listens there must not see
      // the key. An exit meanwhile fails the start, whoever answered.
      if (server.endpoint.port() == 0) server.learnPort();
      if (server.holdsItsPort() && healthy(server.endpoint)) {
        if (const auto status = server.status())
          throw LlamaServerError::exited(*status, llamaServerLogTail(server.logURL));
        if (auto identity = ownProcessIdentity(server.pid); identity && server.holdsItsPort()) {
          server.identity = std::move(*identity);
          return;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        throw LlamaServerError::startupTimedOut(llamaServerLogTail(server.logURL));
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
      pollfd fds[2] = {{server.wakeFd, POLLIN, 0}, {watch, POLLIN, 0}};
      ::poll(fds, watch >= 0 ? 2 : 1,
             static_cast<int>(
                 std::max<milliseconds>(std::min(config.pollInterval, left), milliseconds(1))
                     .count()));
      char drain[4096];
      while (watch >= 0 && ::read(watch, drain, sizeof drain) > 0) {
      }
      std::uint64_t count = 0;
      while (::read(server.wakeFd, &count, sizeof count) > 0) {
      }
    }
  }

  LlamaServerEndpoint start(const fs::path& model, const std::stop_token& stop) {
    std::optional<LlamaServerEndpoint> attached;
    ProcessIdentity attachedIdentity;
    std::shared_ptr<OwnedServer> stale;
    {
      std::lock_guard lock(mutex);
      attached = shared;
      attachedIdentity = sharedIdentity;
      // Anything owned here cannot serve this call (another model, gone, or
      // not ready): it goes before a new one starts.
      stale = std::move(owned);
    }
    if (stale) stopServer(stale, true);
    if (attached && attached->model == model &&
        isVerifiedServer(attachedIdentity, attached->port()) && healthy(*attached)) {
      recordClient();
      return *attached;
    }
    {
      std::lock_guard lock(mutex);
      shared.reset();
    }
    removeClientFile();
    prepareDirectories();

    const auto deadline =
        std::chrono::steady_clock::now() + config.startupTimeout + config.stopTimeout;
    std::optional<ModelFileLock> startLock;
    while (!(startLock = storeStep([&] { return ModelFileLock::tryAcquire(lockFile); }))) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw LlamaServerError::unavailable(std::string(LlamaServerError::anotherAppStarting));
      if (!pause(config.pollInterval, stop)) throw CancellationError();
    }
    throwIfStopped(stop);

    if (config.shareServers) {
      // The recorded pid and port may belong to anyone by now: only the
      // recorded run of the recorded program, holding the port, is asked.
      const auto record = LlamaServerRecord::read(state);
      const auto identity = record ? record->serverIdentity() : std::nullopt;
      if (record && identity && record->model == model.string() && processRuns(record->ownerPID) &&
          isVerifiedServer(*identity, record->port)) {
        LlamaServerEndpoint candidate{"http://127.0.0.1:" + std::to_string(record->port),
                                      record->apiKey, model, record->pid, true};
        if (healthy(candidate)) {
          recordClient();
          {
            std::lock_guard lock(mutex);
            shared = candidate;
            sharedIdentity = *identity;
          }
          logEvent(G_LOG_LEVEL_INFO,
                   format("reusing llama-server pid %d on port %ld", static_cast<int>(record->pid),
                          static_cast<long>(record->port)));
          return candidate;
        }
      }
    }

    auto server = launch(model);
    try {
      waitUntilReady(*server, stop);
      ::unlink(keyFile.c_str());
      if (config.shareServers) {
        LlamaServerRecord record;
        record.port = server->endpoint.port();
        record.apiKey = server->endpoint.apiKey;
        record.model = model.string();
        record.pid = server->pid;
        record.ownerPID = static_cast<std::int32_t>(::getpid());
        record.startedAt = std::chrono::system_clock::now();
        record.executable = server->identity.executable;
        record.processStartTime = server->identity.startTime;
        storeStep([&] {
          atomicWrite(record.encode(), recordFile, 0600);
          return 0;
        });
      }
    } catch (...) {
      ::unlink(keyFile.c_str());
      stopServer(server, false);
      throw;
    }
    server->ready = true;
    {
      std::lock_guard lock(mutex);
      owned = server;
    }
    logEvent(G_LOG_LEVEL_INFO,
             format("started llama-server pid %d on port %ld", static_cast<int>(server->pid),
                    static_cast<long>(server->endpoint.port())));
    return server->endpoint;
  }

  void checkIdle() {
    std::shared_ptr<OwnedServer> idle;
    bool leftShared = false;
    {
      // One decision under the lock, so that a caller handed the endpoint a
      // moment ago (which counts as activity) never loses it.
      std::lock_guard lock(mutex);
      if (starting || inFlight >= 1) return;
      if (continuousNow() - lastActivity < config.idleTimeout) return;
      leftShared = shared.has_value();
      shared.reset();
      if (owned && owned->ready && !otherClientsActive()) idle = std::move(owned);
    }
    if (leftShared) removeClientFile();
    if (idle) {
      logEvent(G_LOG_LEVEL_INFO, "stopping idle llama-server");
      stopServer(idle, true);
    }
    if ((idle || leftShared) && config.onIdleStop) config.onIdleStop();
  }

  // Starts the idle monitor once; the caller holds the mutex.
  void ensureMonitor() {
    if (idleMonitor.joinable()) return;
    monitorStop = false;
    idleMonitor = std::thread([this] {
      // A zero timeout must not turn the monitor into a busy loop.
      const milliseconds interval =
          std::max(idleCheckInterval(config.idleTimeout), milliseconds(10));
      std::unique_lock lock(mutex);
      while (true) {
        changed.wait_for(lock, interval, [this] { return monitorStop; });
        if (monitorStop) return;
        lock.unlock();
        checkIdle();
        lock.lock();
      }
    });
  }
};

LlamaServerSupervisor::LlamaServerSupervisor(LlamaServerConfiguration configuration)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(configuration);
  s.config.executable = standardized(s.config.executable);
  s.config.stateDirectory = standardized(s.config.stateDirectory);
  s.clientID = std::to_string(::getpid()) + "." + newUuid();
  s.state = s.config.stateDirectory;
  s.clients = s.state / "clients";
  s.logs = s.state / "logs";
  s.home = s.state / "home";
  s.keyFile = s.state / "llama-server.key";
  s.lockFile = s.state / "llama-server.lock";
  s.recordFile = s.state / "llama-server.json";
  s.lastActivity = continuousNow();
}

LlamaServerSupervisor::~LlamaServerSupervisor() { shutdown(); }

const LlamaServerConfiguration& LlamaServerSupervisor::configuration() const {
  return state_->config;
}

const std::string& LlamaServerSupervisor::clientID() const { return state_->clientID; }

LlamaServerEndpoint LlamaServerSupervisor::endpoint(const fs::path& modelIn, std::stop_token stop) {
  State& s = *state_;
  const fs::path model = standardized(modelIn);
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw LlamaServerError::missingModel(model.string());

  std::unique_lock lock(s.mutex);
  while (s.starting) {
    s.changed.wait(lock, stop, [&] { return !s.starting; });
    throwIfStopped(stop);
  }
  if (s.owned && s.owned->model == model && s.owned->ready && s.owned->holdsItsPort()) {
    s.lastActivity = continuousNow();
    s.ensureMonitor();
    return s.owned->endpoint;
  }
  s.starting = true;
  lock.unlock();
  LlamaServerEndpoint result;
  try {
    result = s.start(model, stop);
  } catch (...) {
    lock.lock();
    s.starting = false;
    s.lastActivity = continuousNow();
    s.changed.notify_all();
    throw;
  }
  lock.lock();
  s.starting = false;
  s.lastActivity = continuousNow();
  s.ensureMonitor();
  s.changed.notify_all();
  return result;
}

void LlamaServerSupervisor::beginRequest() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->inFlight;
  }
  touch();
}

void LlamaServerSupervisor::endRequest() {
  {
    std::lock_guard lock(state_->mutex);
    state_->inFlight = std::max(0, state_->inFlight - 1);
  }
  touch();
}

void LlamaServerSupervisor::touch() {
  bool attached = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->lastActivity = continuousNow();
    attached = state_->shared.has_value();
  }
  if (!attached) return;
  try {
    state_->recordClient();
  } catch (const LlamaServerError& error) {
    logEvent(G_LOG_LEVEL_WARNING, error.what());
  }
}

void LlamaServerSupervisor::detach() {
  {
    std::lock_guard lock(state_->mutex);
    state_->lastActivity = continuousNow();
    state_->inFlight = 0;
    state_->shared.reset();
  }
  state_->removeClientFile();
}

void LlamaServerSupervisor::shutdown() {
  State& s = *state_;
  std::thread monitor;
  std::unique_lock lock(s.mutex);
  s.monitorStop = true;
  s.changed.notify_all();
  monitor = std::move(s.idleMonitor);
  lock.unlock();
  if (monitor.joinable()) monitor.join();
  lock.lock();
  s.monitorStop = false;
  s.changed.wait(lock, [&] { return !s.starting; });
  s.shared.reset();
  auto owned = std::move(s.owned);
  lock.unlock();
  s.removeClientFile();
  if (owned) s.stopServer(owned, true);
}

std::optional<LlamaServerEndpoint> LlamaServerSupervisor::currentEndpoint() const {
  std::lock_guard lock(state_->mutex);
  const auto& owned = state_->owned;
  if (owned && owned->ready && owned->holdsItsPort()) return owned->endpoint;
  return std::nullopt;
}

int LlamaServerSupervisor::inFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->inFlight;
}

bool LlamaServerSupervisor::hasOtherActiveClients() const { return state_->otherClientsActive(); }

milliseconds LlamaServerSupervisor::idleCheckInterval(milliseconds idleTimeout) {
  return std::min<milliseconds>(idleTimeout / 4, std::chrono::seconds(15));
}

// --- Stopping a recorded server --------------------------------------------------------

namespace {

// A pidfd names one process for good: a signal through it never reaches a
// process that got the number later.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool signalPidfd(int pidfd, int number) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0;
}

// True once the process has ended (a pidfd turns readable then), within limit.
bool awaitPidfd(int pidfd, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<milliseconds>(left, {}).count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

LlamaServerStopResult stopRecordedLlamaServer(const LlamaServerConfiguration& configuration) {
  LlamaServerStopResult result;
  const fs::path state = standardized(configuration.stateDirectory);
  result.record = LlamaServerRecord::read(state);
  if (!result.record) return result;
  const LlamaServerRecord& record = *result.record;
  if (processOwnership(record.pid) == ProcessOwnership::otherUser) {
    result.otherUser = true;
    return result;
  }

  // The pidfd is taken before the check: the process it names is then the one
  // checked (a later holder of the number would have a later start time).
  const auto identity = record.serverIdentity();
  const int pidfd = identity ? openPidfd(record.pid) : -1;
  if (pidfd >= 0 && isVerifiedServer(*identity, static_cast<int>(record.port))) {
    result.verified = true;
    result.serverSignalled = signalPidfd(pidfd, SIGTERM);
    // After its clean-up llama-server closes its listener and then waits for
    // the end of its standard input, which only the owner can close: once it
    // no longer listens, SIGKILL ends nothing but that wait.
    const auto deadline = std::chrono::steady_clock::now() + configuration.stopTimeout;
    bool ended = false, cleanedUp = false;
    while (!(ended = awaitPidfd(pidfd, milliseconds(20)))) {
      if ((cleanedUp = !holdsListeners(record.pid, static_cast<int>(record.port)))) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!ended) {
      const bool sent = signalPidfd(pidfd, SIGKILL);
      result.killed = sent && !cleanedUp;
      awaitPidfd(pidfd, configuration.exitTimeout);
    }
    result.stillRunning = !awaitPidfd(pidfd, milliseconds(0));
  }
  if (pidfd >= 0) ::close(pidfd);
  if (result.stillRunning) return result;
  // A record that cannot be checked but names a live process of ours comes
  // from an older writer whose server may well run: left to its owner.
  if (!result.verified && !identity && processRuns(record.pid)) return result;
  // The owner clears the record as its server ends; this covers an owner that
  // is gone, and a record that names no server of ours any more.
  removeRecordNaming(state, record.pid, record.processStartTime);
  return result;
}

}  // namespace ostrevo::models
