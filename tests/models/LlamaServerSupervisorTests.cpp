// The llama-server supervisor against the real llama-server and the tiny
// model, a scriptable fake server for the faults a real one won't produce on
// demand, and the ostrevo-models tool as a second client process.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/LlamaServerSupervisor.h"
#include "models/ModelManifest.h"
#include "tests/models/StoreFixture.h"
#include "tests/support/Eventually.h"

// Drives the supervisor and checks what the rest of the system can observe: processes in /proc,
// files in the state directory, HTTP answers and the output of child programs. Each fixture test
// has its own temporary directory, and configuration() and stateHome() lead to the same state
// directory in it, so a supervisor in this process and a tool process find each other's record.
// Helper classes start children and reap them in their destructors. Changes that happen in other
// processes are awaited with eventually(). The record format and the log tail are tested at the
// end without a server.
extern char** environ;

namespace ostrevo::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const fs::path kLlamaServer = LLAMA_SERVER;
const fs::path kTinyModel = TINY_LLAMA_MODEL;
const fs::path kFakeServer = FAKE_LLAMA_SERVER;
const fs::path kTool = OSTREVO_MODELS_TOOL;
const fs::path kForeignListener = FOREIGN_LISTENER;

using quorvel::testsupport::eventually;

// Running, and not a zombie waiting for its parent.
bool runs(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. EPERM also means it exists,
  // but under a user we may not signal.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or a ')', so the state is
  // looked for after the last one. For "4242 (sleep) Z 1" the three characters there are ") Z" and
  // the answer is false. Text without a ')' leaves the answer of the signal standing.
  const size_t end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") != 0;
}

// A pid that certainly names no process: a child that has exited and been reaped.
pid_t deadPid() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The wait above matters: until it is reaped, an exited child still holds its number. Linux
  // hands out pids in rising order, so a freed number does not come back until the counter wraps
  // round.
  return pid;
}

// The libcurl write callback. The data is not null-terminated, so the length must be passed on,
// and returning any number other than size * count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The status stays 0 when the transfer itself fails, so a comparison with 200 or 401 fails too
// instead of passing by accident.
struct Response {
  long status = 0;
  std::string body;
};

// Sends a GET, or a POST when there is a body. The authorization argument is the whole header
// line, name included, and an empty one sends the request without a key, which is how a test sees
// the 401.
Response request(const std::string& url, const std::string& authorizationHeader = {},
                 const std::optional<std::string>& postBody = std::nullopt) {
  Response response;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!authorizationHeader.empty())
    headers = curl_slist_append(headers, authorizationHeader.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment out of the way: these requests must reach the loopback
  // port directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  // libcurl keeps only the pointer here, so the body has to live until the transfer is over. The
  // length is taken up to the first null byte, which JSON text does not contain.
  if (postBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle refers to this list during the transfer, so it may be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

template <typename F>
LlamaServerError serverError(F&& f) {
  try {
    f();
  } catch (const LlamaServerError& e) {
    return e;
  }
  ADD_FAILURE() << "no LlamaServerError";
  return LlamaServerError::unavailable("none thrown");
}

// The ostrevo-models tool as another client process, with its own state home.
class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& args, const fs::path& stateHome) {
    std::vector<std::string> env;
    // An inherited XDG_STATE_HOME is dropped before ours is added. With two entries of the same
    // name the tool could pick up the first and work on the state directory of the user running
    // the tests.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_STATE_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_STATE_HOME=" + stateHome.string());
    int out[2];
    // Close-on-exec keeps both ends of this pipe out of every other child. A stray copy of the
    // write end would keep readLine() from seeing the end of the output after the tool has exited.
    // The copy made for descriptor 1 below does not carry the flag, so the tool keeps that one.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = {kTool.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into the strings of `all` and `env`, so neither vector may change between
    // here and the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The write end has just been closed on our side, which leaves the tool as its holder: once
    // the tool ends, reading gives end of file.
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  // Kills the tool only if wait() has not been called yet. After wait() pid_ is -1, and the old
  // number, which may by then name another process, gets no signal.
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(stdout_);
  }
  pid_t pid() const { return pid_; }
  void kill(int signal) const { ::kill(pid_, signal); }
  // Blocks until the tool has written a line or closed its output, so it also serves as the signal
  // that the tool has got that far. It reads byte by byte to leave anything after the newline in
  // the pipe. At end of file it returns what it has, which is an empty string for a tool that
  // printed nothing.
  std::string readLine() {
    std::string line;
    char c;
    while (true) {
      const ssize_t n = ::read(stdout_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    return line;
  }
  // Blocks until the tool ends and returns its exit status, or 128 plus the signal number as
  // shells do: a tool ended by SIGKILL (9) gives 137. Call it at most once for each process,
  // because it leaves pid_ at -1, which waitpid takes to mean any child.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// A child process that is not ours to keep: killed and reaped when the test ends.
class Child {
 public:
  // Standard output and error go to `output` when given; the working
  // directory is / so that another user can start there.
  explicit Child(const std::vector<std::string>& command, const fs::path& output = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      // Done after the open, so both streams share one open file and one position. Opening the
      // file twice would let output and errors overwrite each other.
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The actions run in the order they were added: a relative output path is still resolved
    // against the old directory, because the file is opened before this change.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    std::vector<std::string> all = command;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so command[0] has to be a full path.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn " + command[0] + " failed");
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A copy would kill and reap the same pid a second time, when the number may already belong to
  // another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Another user's process posing as llama-server (tests run as root; it runs
// as nobody). It logs every request and its headers, so a test sees what
// reached it. Its program text goes on the command line: nobody may not be
// able to read the source tree.
class ForeignListener {
 public:
  // Returns only when the listener accepts connections and its port is known. With port 0 the
  // kernel picks one, and port() gives the number the process printed. setpriv replaces itself
  // with python3, so pid() names the listener itself and not a wrapper around it.
  ForeignListener(const fs::path& log, int port = 0)
      : log_(log),
        process_({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                  "/usr/bin/python3", "-c", readFile(kForeignListener), std::to_string(port)},
                 log) {
    // The newline is part of the pattern so that a half-written number is not taken: "listening
    // 50" may be the beginning of "listening 50123".
    const std::regex listening("listening ([0-9]+)\n");
    std::smatch match;
    if (!eventually([&] {
          const std::string text = readFile(log_);
          // The match points into `text`, which is gone when the lambda returns, so the port has
          // to be converted here and not after the wait.
          return std::regex_search(text, match, listening) && (port_ = std::stoi(match[1])) > 0;
        }))
      throw std::runtime_error("the foreign listener did not start: " + readFile(log_));
  }
  pid_t pid() const { return process_.pid(); }
  int port() const { return port_; }
  std::string log() const { return readFile(log_); }
  int requests() const {
    const std::string text = log();
    int count = 0;
    for (size_t at = 0; (at = text.find("REQUEST ", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  bool sawAuthorization() const {
    std::string text = log();
    // Header names are case-insensitive, so a client may send "authorization" in any spelling.
    // Lowering the whole log finds them all.
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text.find("header authorization:") != std::string::npos;
  }

 private:
  fs::path log_;
  Child process_;
  int port_ = 0;
};

// /proc/PID/exe and field 22 of /proc/PID/stat, read here independently.
std::string executableOf(pid_t pid) {
  // Reading this link for a process of another user takes root rights. plantRecord() depends on
  // that when it describes the listener that runs as nobody.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
}
std::uint64_t startTimeOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name may contain spaces, so counting starts behind its closing parenthesis. The
  // text from there is ") S 1 ...", and skipping two characters lands on field 3, the state. The
  // loop then reads 20 fields, 3 to 22, and leaves the last one in `field`.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n) {
  }
  return std::stoull(field);
}

class LlamaServerSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the real server these tests prove nothing: fail, never skip.
    ASSERT_EQ(::access(kLlamaServer.c_str(), X_OK), 0)
        << kLlamaServer << " is missing: run scripts/setup, which builds llama-server";
    ASSERT_TRUE(fs::is_regular_file(kTinyModel)) << kTinyModel;
  }

  // The state directory ostrevo-models uses with XDG_STATE_HOME = stateHome().
  fs::path stateHome() const { return tmp / "xdg-state"; }
  // Has to be the directory the tool derives from XDG_STATE_HOME. If the two drifted apart, the
  // supervisors here and the tool would each keep a record of their own and the tests of sharing
  // would fail.
  fs::path stateDirectory() const { return stateHome() / "Ostrevo" / "llama-server"; }

  // The common starting point, returned by value so that a test can change single fields. The
  // short poll interval makes a ready server noticed quickly, while the long startup timeout gives
  // a busy machine time to load the model.
  LlamaServerConfiguration configuration(const fs::path& executable = kLlamaServer) const {
    LlamaServerConfiguration c;
    c.executable = executable;
    c.stateDirectory = stateDirectory();
    c.contextSize = 512;
    c.startupTimeout = 60s;
    c.stopTimeout = 5s;
    c.pollInterval = 20ms;
    return c;
  }

  // A "model" for the fake server: the script of what it does.
  fs::path fakeModel(const nlohmann::json& script, const std::string& name = "fake.gguf") const {
    const fs::path path = tmp / name;
    writeFile(path, script.dump());
    return path;
  }

  static nlohmann::json chat(const LlamaServerEndpoint& endpoint) {
    const nlohmann::json body = {
        {"messages", {{{"role", "user"}, {"content", "Hi"}}}},
        {"max_tokens", 4},
    };
    const auto response =
        request(endpoint.chatCompletionsURL(), endpoint.authorizationHeader(), body.dump());
    // An ASSERT cannot be used here because it returns without a value. The body is parsed without
    // exceptions, so a reply that is not JSON comes back as a discarded value, for which
    // is_object() is false in the callers.
    EXPECT_EQ(response.status, 200) << response.body;
    return nlohmann::json::parse(response.body, nullptr, false);
  }

  // A record as any writer may leave it, for the model the tests run.
  void plantRecord(pid_t pid, int port, pid_t owner, bool withIdentity) const {
    nlohmann::json record = {
        {"version", 1},
        {"host", "127.0.0.1"},
        {"port", port},
        {"apiKey", std::string(64, 'b')},
        {"model", kTinyModel.string()},
        {"pid", pid},
        {"ownerPID", owner},
        {"startedAt", "2026-12-18T20:53:25Z"},
    };
    // The identity is read from the process that really has this pid, so it is true of that
    // process. What is false in the record is only that this process is the server. It must be
    // left out for a dead pid, which has no entry in /proc to read.
    if (withIdentity) {
      record["executable"] = executableOf(pid);
      record["processStartTime"] = startTimeOf(pid);
    }
    writeFile(stateDirectory() / "llama-server.json", record.dump(2));
  }

  TempDir tmp;
};

TEST_F(LlamaServerSupervisorTest, AStartAnswersChatCompletionsAndIsRecordedForOthers) {
  LlamaServerSupervisor supervisor(configuration());
  // Returns once the server is ready, so the chat request below needs no waiting or retry.
  const auto endpoint = supervisor.endpoint(kTinyModel);

  EXPECT_TRUE(std::regex_match(endpoint.baseURL, std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_TRUE(std::regex_match(endpoint.apiKey, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(endpoint.model, kTinyModel);
  EXPECT_FALSE(endpoint.isShared);
  EXPECT_TRUE(runs(endpoint.pid));
  EXPECT_EQ(supervisor.currentEndpoint(), endpoint);

  const auto reply = chat(endpoint);
  ASSERT_TRUE(reply.is_object());
  EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string());
  EXPECT_LE(reply["usage"]["completion_tokens"].get<int>(), 4);
  EXPECT_EQ(request(endpoint.url("v1/models")).status, 401) << "the key is required";

  // Others find it through the record; the key file is gone once it answered.
  const auto record = LlamaServerRecord::read(stateDirectory());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, endpoint.pid);
  EXPECT_EQ(record->ownerPID, ::getpid());
  EXPECT_EQ(record->port, endpoint.port());
  EXPECT_EQ(record->apiKey, endpoint.apiKey);
  EXPECT_EQ(record->model, kTinyModel.string());
  // Which run of which program it is, as /proc tells it.
  EXPECT_EQ(record->executable, fs::canonical(kLlamaServer).string());
  EXPECT_EQ(record->processStartTime, startTimeOf(endpoint.pid));
  struct stat st {};
  ASSERT_EQ(::stat((stateDirectory() / "llama-server.json").c_str(), &st), 0);
  // The record contains the API key in plain text. Both modes matter: the file is readable by its
  // owner alone, and so is the directory around it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stateDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.key"));

  // A second call uses the running server.
  EXPECT_EQ(supervisor.endpoint(kTinyModel), endpoint);

  supervisor.shutdown();
  EXPECT_TRUE(eventually([&] { return !runs(endpoint.pid); }));
  EXPECT_FALSE(supervisor.currentEndpoint());
  EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.json"));
}

TEST_F(LlamaServerSupervisorTest, ConcurrentCallersStartOneServer) {
  // Two callers of one supervisor, and a second supervisor (another app) at the same time.
  LlamaServerSupervisor first(configuration());
  LlamaServerSupervisor second(configuration());
  std::optional<LlamaServerEndpoint> a, b, c;
  // The results are read only after all three joins, since the threads write to them. An exception
  // leaving one of these lambdas would end the whole test program, not just this test.
  std::thread ta([&] { a = first.endpoint(kTinyModel); });
  std::thread tb([&] { b = first.endpoint(kTinyModel); });
  std::thread tc([&] { c = second.endpoint(kTinyModel); });
  ta.join();
  tb.join();
  tc.join();
  ASSERT_TRUE(a && b && c);
  // Both calls went to the same supervisor, so the whole endpoint is equal, isShared included. The
  // second supervisor gets the same process and address but a different isShared, which is why
  // only those two members are compared for it.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(c->pid, a->pid);
  EXPECT_EQ(c->baseURL, a->baseURL);
  // Exactly one of the two supervisors started it.
  EXPECT_NE(a->isShared, c->isShared);
  // A supervisor that borrows a server leaves a file named after its client ID, and the one that
  // started the server leaves none. Which of the two wins the race is open, so the expectation
  // follows isShared.
  EXPECT_EQ(fs::exists(stateDirectory() / "clients" / first.clientID()), a->isShared);
  EXPECT_EQ(fs::exists(stateDirectory() / "clients" / second.clientID()), c->isShared);
}

TEST_F(LlamaServerSupervisorTest, ASecondProcessReusesTheRecordedServer) {
  LlamaServerSupervisor supervisor(configuration());
  const auto endpoint = supervisor.endpoint(kTinyModel);

  ToolProcess client({"serve", kTinyModel.string()}, stateHome());
  // The tool prints this line when it has its endpoint, so reading it also waits for the tool to
  // be registered as a client.
  const auto line = nlohmann::json::parse(client.readLine(), nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["isShared"], true);
  EXPECT_EQ(line["pid"], endpoint.pid);
  EXPECT_EQ(line["baseURL"], endpoint.baseURL);
  EXPECT_EQ(line["model"], kTinyModel.string());
  EXPECT_FALSE(line.contains("apiKey")) << "the key is shown only with --show-key";

  // Its client file tells the owner it is in use.
  EXPECT_TRUE(supervisor.hasOtherActiveClients());
  ::kill(client.pid(), SIGINT);
  // Exit status 0 shows that the tool handled SIGINT and left in good order. Had the signal simply
  // ended it, wait() would give 130.
  EXPECT_EQ(client.wait(), 0);
  EXPECT_FALSE(supervisor.hasOtherActiveClients());
  EXPECT_TRUE(runs(endpoint.pid)) << "a client that leaves does not stop the owner's server";
  EXPECT_EQ(supervisor.currentEndpoint(), endpoint);
}

TEST_F(LlamaServerSupervisorTest, StopEndsOnlyTheServerAndItsOwnerStartsAnewWhenNextAsked) {
  // An owner that stays, like the application: serve.
  ToolProcess owner({"serve", kTinyModel.string(), "--show-key"}, stateHome());
  const auto line = nlohmann::json::parse(owner.readLine(), nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["isShared"], false);
  const pid_t serverPid = line["pid"].get<pid_t>();

  LlamaServerSupervisor supervisor(configuration());
  // At this point the supervisor is a mere client of the tool's server. Later in the test the same
  // object starts a server of its own, so its role can change from one call to the next.
  const auto shared = supervisor.endpoint(kTinyModel);
  EXPECT_TRUE(shared.isShared);
  EXPECT_EQ(shared.pid, serverPid);
  EXPECT_EQ(shared.apiKey, line["apiKey"]);
  EXPECT_TRUE(chat(shared).is_object());

  {
    ToolProcess stop({"stop"}, stateHome());
    EXPECT_EQ(stop.readLine(), "stopped llama-server pid " + std::to_string(serverPid));
    EXPECT_EQ(stop.wait(), 0);
  }
  EXPECT_TRUE(eventually([&] { return !runs(serverPid); }));
  EXPECT_TRUE(runs(owner.pid())) << "the owner is never signalled";
  EXPECT_TRUE(eventually([&] { return !fs::exists(stateDirectory() / "llama-server.json"); }));

  // The record is gone by now, so there is nothing left to share: the supervisor has to start a
  // server and become its owner, although it was a client before.
  const auto fresh = supervisor.endpoint(kTinyModel);
  EXPECT_FALSE(fresh.isShared);
  EXPECT_NE(fresh.pid, serverPid);

  // This process owns that one now: it outlives the stop, notices its
  // server's end (no endpoint, no record) and starts another when asked.
  {
    ToolProcess stop({"stop"}, stateHome());
    EXPECT_EQ(stop.readLine(), "stopped llama-server pid " + std::to_string(fresh.pid));
    EXPECT_EQ(stop.wait(), 0);
  }
  // Nothing here told the supervisor that its server was stopped by another process. It has to
  // notice by itself and forget the endpoint before it is asked again.
  EXPECT_TRUE(eventually([&] { return !supervisor.currentEndpoint(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(stateDirectory() / "llama-server.json"); }));
  const auto again = supervisor.endpoint(kTinyModel);
  EXPECT_FALSE(again.isShared);
  EXPECT_NE(again.pid, fresh.pid);
  EXPECT_TRUE(chat(again).is_object());
  EXPECT_EQ(LlamaServerRecord::read(stateDirectory())->pid, again.pid);

  supervisor.shutdown();
  ToolProcess nothing({"stop"}, stateHome());
  // Finding nothing to stop is no error: the tool says so and still exits with 0.
  EXPECT_EQ(nothing.readLine(), "no llama-server is running");
  EXPECT_EQ(nothing.wait(), 0);
  EXPECT_TRUE(runs(owner.pid()));
}

TEST_F(LlamaServerSupervisorTest, StopSignalsNothingThatARecordDoesNotProve) {
  // Both processes have to survive every case. One is of our own user, so a stray signal would
  // succeed and end it; the other runs as nobody.
  Child unrelated({"/bin/sleep", "600"});
  ForeignListener listener(tmp / "listener.log");
  struct Case {
    std::string name;
    pid_t pid;
    int port;
    pid_t owner;
    bool withIdentity;
    std::string out;  // the first line on standard output
    int status;
    bool recordStays;
  };
  // In the first two cases the record is disproved: the recorded pid is dead, or it is a process
  // of ours that does not hold the port. The tool then reports that nothing runs, exits with 0 and
  // removes the record. In the third the pid belongs to another user; the tool prints nothing on
  // standard output, exits with 1 and leaves the record where it is.
  const std::vector<Case> cases = {
      {"the server is gone and the owner's number now names an unrelated process", deadPid(),
       listener.port(), unrelated.pid(), false, "no llama-server is running", 0, false},
      {"the server's number names an unrelated process of ours that holds no port", unrelated.pid(),
       listener.port(), unrelated.pid(), true, "no llama-server is running", 0, false},
      {"the server's number runs as another user", listener.pid(), listener.port(), unrelated.pid(),
       true, "", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plantRecord(c.pid, c.port, c.owner, c.withIdentity);
    ToolProcess stop({"stop"}, stateHome());
    // An empty expected line means that the tool ended without writing to standard output.
    EXPECT_EQ(stop.readLine(), c.out);
    EXPECT_EQ(stop.wait(), c.status);
    EXPECT_TRUE(runs(unrelated.pid()));
    EXPECT_TRUE(runs(listener.pid()));
    EXPECT_EQ(fs::exists(stateDirectory() / "llama-server.json"), c.recordStays);
  }
  // Even a single health probe would count here. The port in the record belongs to the listener in
  // all three cases, so the decision must be made before any connection.
  EXPECT_EQ(listener.requests(), 0) << listener.log();
}

TEST_F(LlamaServerSupervisorTest, AnotherUserHoldingTheServersPortSeesNoRequestAndTheStartFails) {
  // The program is a wrapper that tells the test the port it was given, waits
  // until another user holds a port, then runs llama-server on that port,
  // which it cannot bind. Given a port to bind later, that is the race of a
  // port taken between its choice and the bind, made certain; given port 0
  // (bound by the server in one step, so no such race), it is a server that
  // ends up on another user's port all the same.
  const fs::path givenFile = tmp / "given-port";
  const fs::path takenFile = tmp / "taken-port";
  const fs::path go = tmp / "go";
  // A named pipe serves as the gate: the wrapper's read blocks until the test opens the other end
  // and writes a line.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const fs::path wrapper = tmp / "llama-server-wrapper";
  // The first loop finds the value after --port. It is written to a second name and then moved, so
  // the test cannot read a half-written file. The last loop takes each argument off the front and
  // puts it back at the end, which restores the order after one full round and replaces only the
  // port: "--port 0 -c 512" with 50123 taken becomes "--port 50123 -c 512". The final exec keeps
  // the pid, so the supervisor watches llama-server itself.
  writeFile(wrapper,
            "#!/bin/sh\n"
            "previous=\n"
            "for argument in \"$@\"; do\n"
            "  [ \"$previous\" = --port ] && port=$argument\n"
            "  previous=$argument\n"
            "done\n"
            "echo \"$port\" > '" +
                givenFile.string() +
                ".new'\n"
                "mv '" +
                givenFile.string() + ".new' '" + givenFile.string() +
                "'\n"
                "read line < '" +
                go.string() +
                "'\n"
                "taken=$(cat '" +
                takenFile.string() +
                "')\n"
                "for argument in \"$@\"; do\n"
                "  shift\n"
                "  [ \"$previous\" = --port ] && argument=$taken\n"
                "  set -- \"$@\" \"$argument\"\n"
                "  previous=$argument\n"
                "done\n"
                "exec '" +
                kLlamaServer.string() + "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);

  LlamaServerSupervisor supervisor(configuration(wrapper));
  std::optional<LlamaServerEndpoint> handedOut;
  std::optional<LlamaServerError> failure;
  // endpoint() blocks until the start has succeeded or failed, and the wrapper cannot go on
  // without the steps below, so the call needs a thread of its own.
  std::thread start([&] {
    try {
      handedOut = supervisor.endpoint(kTinyModel);
    } catch (const LlamaServerError& error) {
      failure = error;
    }
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(givenFile); }));
  std::optional<ForeignListener> listener;
  // The order from here on is fixed: the listener must hold the port before its number is written,
  // and the number must be in the file before the wrapper is let go, because the wrapper reads it
  // only once.
  listener.emplace(tmp / "listener.log", std::stoi(readFile(givenFile)));
  writeFile(takenFile, std::to_string(listener->port()));
  EXPECT_TRUE(eventually([&] {
    // Opening a pipe for writing without blocking fails as long as nobody reads from it, and
    // eventually() then tries again. A blocking open would hang the test if the wrapper had died.
    const int fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // the wrapper is not reading yet
    const bool sent = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return sent;
  }));
  // The thread writes handedOut and failure, so they may be read only after this join.
  start.join();

  EXPECT_FALSE(listener->sawAuthorization()) << listener->log();
  EXPECT_EQ(listener->requests(), 0) << listener->log();
  EXPECT_FALSE(handedOut) << "the endpoint of another user's listener was handed out";
  ASSERT_TRUE(failure);
  // The failure must be reported as the server's own exit, with its bind error in the log. A
  // timeout here would mean that the supervisor had gone on waiting for a process that was gone.
  EXPECT_EQ(failure->kind(), LlamaServerError::Kind::exited) << failure->what();
  EXPECT_NE(failure->logText().find("couldn't bind"), std::string::npos) << failure->logText();
  EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.json"));
}

TEST_F(LlamaServerSupervisorTest, AStaleRecordGetsNoRequestToAnyoneElsesProcessOrPort) {
  ForeignListener listener(tmp / "listener.log");
  Child unrelated({"/bin/sleep", "600"});
  struct Case {
    std::string name;
    pid_t pid;
    bool withIdentity;
  };
  // The record names the listener's port in each case, and this process as its owner.
  const std::vector<Case> cases = {
      {"another user's process holds the recorded pid and port", listener.pid(), true},
      {"an older record without the identity, another user's pid and port", listener.pid(), false},
      {"a process of ours holds the recorded pid, another user the port", unrelated.pid(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner is this very process, which is alive, so a dead owner cannot be the reason for
    // rejecting the record. Only the pid, the identity and the port are left to decide it.
    plantRecord(c.pid, listener.port(), ::getpid(), c.withIdentity);
    LlamaServerSupervisor supervisor(configuration());
    const auto endpoint = supervisor.endpoint(kTinyModel);
    EXPECT_FALSE(endpoint.isShared);
    EXPECT_NE(endpoint.pid, c.pid);
    EXPECT_NE(endpoint.port(), listener.port());
    EXPECT_TRUE(chat(endpoint).is_object());
    // The new server's record has replaced the planted one, so later callers are led to a process
    // that exists.
    EXPECT_EQ(LlamaServerRecord::read(stateDirectory())->pid, endpoint.pid);
    supervisor.shutdown();
  }
  EXPECT_FALSE(listener.sawAuthorization()) << listener.log();
  EXPECT_EQ(listener.requests(), 0) << listener.log();

  // A healthy server of ours behind a record without the identity is not
  // reused either: the record alone cannot prove what its pid now names.
  LlamaServerSupervisor owner(configuration());
  const auto running = owner.endpoint(kTinyModel);
  auto record = nlohmann::json::parse(readFile(stateDirectory() / "llama-server.json"));
  // Makes sure that both keys were there. Otherwise erasing them would change nothing and the rest
  // would test an ordinary record.
  ASSERT_TRUE(record.contains("executable") && record.contains("processStartTime"));
  record.erase("executable");
  record.erase("processStartTime");
  writeFile(stateDirectory() / "llama-server.json", record.dump(2));
  LlamaServerSupervisor other(configuration());
  const auto endpoint = other.endpoint(kTinyModel);
  EXPECT_FALSE(endpoint.isShared);
  EXPECT_NE(endpoint.pid, running.pid);
}

TEST_F(LlamaServerSupervisorTest, ServeEndsByItselfWhenIdleAndRefusesBadUsage) {
  ToolProcess serve({"serve", kTinyModel.string(), "--idle", "1"}, stateHome());
  const auto line = nlohmann::json::parse(serve.readLine(), nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(serve.wait(), 0);
  // Checked at once and not with eventually(): by the time the tool exits it must already have
  // stopped its server and removed the record.
  EXPECT_FALSE(runs(line["pid"].get<pid_t>()));
  EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.json"));

  // Nothing here creates a.gguf or b.gguf, yet the status is 64 and not the 66 of a missing model.
  // The arguments are therefore judged before the model file is looked for.
  for (const auto& args : std::vector<std::vector<std::string>>{{"serve"},
                                                                {"serve", "a.gguf", "--idle", "0"},
                                                                {"serve", "a.gguf", "b.gguf"},
                                                                {"stop", "now"}}) {
    ToolProcess bad(args, stateHome());
    EXPECT_EQ(bad.wait(), 64) << args.size();
  }
  ToolProcess missing({"serve", (tmp / "missing.gguf").string()}, stateHome());
  EXPECT_EQ(missing.wait(), 66);
}

TEST_F(LlamaServerSupervisorTest, AnOwnerThatDiesTakesItsServerWithIt) {
  ToolProcess owner({"serve", kTinyModel.string()}, stateHome());
  const auto line = nlohmann::json::parse(owner.readLine(), nullptr, false);
  ASSERT_TRUE(line.is_object());
  const pid_t serverPid = line["pid"].get<pid_t>();
  ASSERT_TRUE(runs(serverPid));
  // SIGKILL cannot be caught, so the tool has no chance to stop the server or tidy up. The server
  // has to end without its help.
  owner.kill(SIGKILL);
  owner.wait();
  // The end of its standard input is the only thing telling the server.
  EXPECT_TRUE(eventually([&] { return !runs(serverPid); }));
}

TEST_F(LlamaServerSupervisorTest, ARecordWhoseOwnerNoLongerRunsIsNotReused) {
  LlamaServerSupervisor owner(configuration());
  const auto running = owner.endpoint(kTinyModel);
  // The server answers, but the record names an owner that is gone.
  auto record = LlamaServerRecord::read(stateDirectory());
  ASSERT_TRUE(record);
  // Everything else in the record stays true, the server's identity and port included, so the dead
  // owner is the only possible reason for not reusing it.
  record->ownerPID = deadPid();
  writeFile(stateDirectory() / "llama-server.json", record->encode());

  LlamaServerSupervisor other(configuration());
  const auto endpoint = other.endpoint(kTinyModel);
  EXPECT_FALSE(endpoint.isShared);
  // `owner` is still in scope and keeps its server, so two servers run at this point and the pids
  // can differ only if a second one was really started.
  EXPECT_NE(endpoint.pid, running.pid);
  EXPECT_EQ(LlamaServerRecord::read(stateDirectory())->pid, endpoint.pid);
}

TEST_F(LlamaServerSupervisorTest, AServerForAnotherModelIsLeftToItsOwner) {
  const fs::path otherModel = tmp / "other.gguf";
  // The bytes are the same and only the path differs, so this also shows that a server is matched
  // by the path of its model and not by its content.
  fs::copy_file(kTinyModel, otherModel);
  LlamaServerSupervisor first(configuration());
  const auto a = first.endpoint(kTinyModel);
  LlamaServerSupervisor second(configuration());
  const auto b = second.endpoint(otherModel);
  EXPECT_FALSE(b.isShared);
  EXPECT_NE(a.pid, b.pid);
  EXPECT_TRUE(runs(a.pid));
  // The record now names the newer server; stopping the older one leaves it.
  first.shutdown();
  ASSERT_TRUE(LlamaServerRecord::read(stateDirectory()));
  // A supervisor that stops may remove the record only while it still describes its own server.
  // Removing it blindly would hide the newer server from everyone else.
  EXPECT_EQ(LlamaServerRecord::read(stateDirectory())->pid, b.pid);
}

TEST_F(LlamaServerSupervisorTest, AnIdleServerIsStoppedButNotWhileARequestIsInFlight) {
  auto config = configuration();
  config.idleTimeout = 400ms;
  // Atomic because the callback may come from a thread of the supervisor while the test reads the
  // counter. It is declared before both supervisors, so it is still there when they are destroyed.
  std::atomic<int> idleStops{0};
  config.onIdleStop = [&] { ++idleStops; };
  // Its own state directory: the two must not share one server.
  auto busyConfig = config;
  busyConfig.stateDirectory = tmp / "busy-state";

  LlamaServerSupervisor busy(busyConfig);
  const auto busyEndpoint = busy.endpoint(kTinyModel);
  // Marks a request as running without sending one. Until the matching endRequest() the idle
  // timeout must not stop this server.
  busy.beginRequest();
  LlamaServerSupervisor idle(config);
  const auto idleEndpoint = idle.endpoint(kTinyModel);

  EXPECT_TRUE(eventually([&] { return !runs(idleEndpoint.pid); }));
  EXPECT_FALSE(idle.currentEndpoint());
  EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.json"));
  // The server's end and the callback are separate events, so the callback gets its own wait.
  // busyConfig was copied together with the callback and both supervisors add to the same counter,
  // which is why later checks do not rely on an exact number.
  EXPECT_TRUE(eventually([&] { return idleStops >= 1; }));
  // Idle for longer than the one that was stopped, but a request is in flight.
  EXPECT_TRUE(runs(busyEndpoint.pid));
  EXPECT_EQ(busy.inFlight(), 1);

  busy.endRequest();
  EXPECT_EQ(busy.inFlight(), 0);
  // One call more than there were requests. If the count went to -1, the next beginRequest() would
  // bring it to 0 and a server at work would look idle.
  busy.endRequest();
  EXPECT_EQ(busy.inFlight(), 0) << "never below zero";
  EXPECT_TRUE(eventually([&] { return !runs(busyEndpoint.pid); }));

  // Stopped for idleness is no dead end: the next call starts again.
  const auto again = idle.endpoint(kTinyModel);
  // A different pid shows that the supervisor did not hand out its memory of the stopped server.
  EXPECT_NE(again.pid, idleEndpoint.pid);
  EXPECT_FALSE(again.isShared);
}

TEST_F(LlamaServerSupervisorTest, IdleChecksComeEveryQuarterOfTheTimeoutAtMostFifteenSeconds) {
  // The interval is the smaller of a quarter of the timeout and 15 seconds. For 300 s a quarter
  // would be 75 s, so the limit applies; for 60 s both are 15 s; 20 s gives 5 s and 400 ms gives
  // 100 ms.
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases = {
      {300s, 15s}, {60s, 15s}, {20s, 5s}, {400ms, 100ms}};
  for (const auto& [timeout, interval] : cases)
    EXPECT_EQ(LlamaServerSupervisor::idleCheckInterval(timeout), interval) << timeout.count();
}

TEST_F(LlamaServerSupervisorTest, TheServerGetsExactlyItsSixVariablesArgumentsAndKey) {
  const fs::path received = tmp / "received.json";
  const auto model = fakeModel({{"record", received.string()}});
  const fs::path temporary = tmp / "user-tmp";
  fs::create_directories(temporary);
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
  // An empty text stands for a variable that was not set, and is put back as such.
  const std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", temporary.c_str(), 1);
  ::setenv("QUORVEL_SUPERVISOR_TEST_SECRET", "leaked", 1);
  auto config = configuration(kFakeServer);
  config.contextSize = 1234;
  config.gpuLayers = 7;
  LlamaServerSupervisor supervisor(config);
  // The server's environment is made during this call, so both variables must be set before it and
  // can be restored right after it.
  const auto endpoint = supervisor.endpoint(model);
  ::unsetenv("QUORVEL_SUPERVISOR_TEST_SECRET");
  if (savedTmp.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", savedTmp.c_str(), 1);

  const auto got = nlohmann::json::parse(readFile(received));
  const fs::path home = stateDirectory() / "home";
  // The maps must be equal, not merely contain these entries. An inherited variable fails the
  // test, and so would the secret set above.
  const std::map<std::string, std::string> expected = {
      {"LLAMA_SERVER_ROUTER_PORT", "0"},
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"TMPDIR", temporary.string()},
  };
  EXPECT_EQ(got["environ"].get<decltype(expected)>(), expected);
  const fs::path keyFile = stateDirectory() / "llama-server.key";
  const std::vector<std::string> arguments = {"-m",
                                              model.string(),
                                              "--host",
                                              "127.0.0.1",
                                              "--port",
                                              "0",
                                              "--api-key-file",
                                              keyFile.string(),
                                              "--jinja",
                                              "--reasoning",
                                              "off",
                                              "-c",
                                              "1234",
                                              "-np",
                                              "1",
                                              "-ctk",
                                              "f16",
                                              "-ctv",
                                              "f16",
                                              "-ngl",
                                              "7",
                                              "--no-webui"};
  // Compared as a list, so order counts as well. The contextSize of 1234 and the gpuLayers of 7
  // from the configuration show up after -c and -ngl.
  EXPECT_EQ(got["argv"].get<std::vector<std::string>>(), arguments);
  // The key file holds the key and a line end. The fake server notes its content at the start,
  // since the file no longer exists when the test looks.
  EXPECT_EQ(got["apiKey"], endpoint.apiKey + "\n");
  EXPECT_EQ(got["cwd"], stateDirectory().string());
  EXPECT_EQ(got["stdinIsPipe"], true);
  // Standard input, output and error, and nothing else of ours.
  for (const auto& [fd, target] : got["descriptors"].items()) {
    if (std::stoi(fd) <= 2) continue;
    // Targets below /proc are let through because a process that lists its own descriptors there
    // holds that directory open while it does so.
    EXPECT_EQ(target.get<std::string>().rfind("/proc/", 0), 0u) << fd << " -> " << target;
  }
  EXPECT_FALSE(fs::exists(keyFile)) << "deleted once the server answered";
  // Told port 0, it bound one itself: the endpoint names that one.
  EXPECT_GT(endpoint.port(), 0);
  EXPECT_EQ(request(endpoint.url("health")).status, 200);
}

TEST_F(LlamaServerSupervisorTest, NoOtherChildInheritsTheServersStandardInput) {
  LlamaServerSupervisor supervisor(configuration());
  const auto endpoint = supervisor.endpoint(kTinyModel);
  // The link reads "pipe:[number]", and both ends of a pipe show the same number. Comparing this
  // text therefore finds the write end in another process although the server holds the read end.
  const std::string pipe = fs::read_symlink("/proc/" + std::to_string(endpoint.pid) + "/fd/0");
  ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;

  // Any other child of this process: its descriptors must not include that pipe.
  ToolProcess other({"--help"}, stateHome());
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(other.pid()) + "/fd")) {
    // The tool is running and may close a descriptor between the listing and this read. With an
    // error code the link then comes back empty; without one the test would throw.
    std::error_code error;
    targets.push_back(fs::read_symlink(entry.path(), error).string());
  }
  other.wait();
  // A child that held the write end would keep the server's standard input open after the owner
  // had died, and the server would then not notice that end.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), pipe), 0);
}

TEST_F(LlamaServerSupervisorTest, StopSendsSigtermThenSigkill) {
  const fs::path terms = tmp / "terms";
  // Both options are needed: a fake that still ended when its standard input closed would be gone
  // before SIGKILL had to be used.
  const auto model = fakeModel({{"ignoreTerm", terms.string()}, {"keepStdin", true}});
  auto config = configuration(kFakeServer);
  // Time enough for the fake to note the SIGTERM before the SIGKILL comes.
  config.stopTimeout = 3s;
  LlamaServerSupervisor supervisor(config);
  const auto endpoint = supervisor.endpoint(model);
  supervisor.shutdown();
  // It ignores SIGTERM and its closed standard input: only SIGKILL ends it.
  EXPECT_EQ(readFile(terms), "TERM\n");
  EXPECT_TRUE(eventually([&] { return !runs(endpoint.pid); }));
}

TEST_F(LlamaServerSupervisorTest, StartFailuresCarryTheLogTailAndLeaveNothingRunning) {
  struct Case {
    std::string name;
    nlohmann::json script;
    LlamaServerError::Kind kind;
    std::string description;  // the start of what()
    std::string logPart;      // found in the log text
    // Long enough for the fake's interpreter to start on a busy machine.
    std::chrono::milliseconds startupTimeout;
  };
  // One server ends by itself and the other runs but does not become ready. The error text starts
  // with the reason, followed by the log on the next line. The second case looks for "GET /health"
  // in the log, which shows that the supervisor did ask and did not simply wait.
  const std::vector<Case> cases = {
      {"exits",
       {{"log", {"loading model", "error: bad magic"}}, {"exitStatus", 3}},
       LlamaServerError::Kind::exited,
       "The local model server stopped (status 3).\nloading model\nerror: bad magic",
       "error: bad magic",
       60s},
      {"never ready",
       {{"neverReady", true}},
       LlamaServerError::Kind::startupTimedOut,
       "The local model server did not become ready in time.\n",
       "GET /health",
       5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path received = tmp / (c.name + ".json");
    auto script = c.script;
    script["record"] = received.string();
    const auto model = fakeModel(script, c.name + ".gguf");
    auto config = configuration(kFakeServer);
    config.startupTimeout = c.startupTimeout;
    LlamaServerSupervisor supervisor(config);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed start leaves the next one free
      // Without this the second attempt could pass on the file left by the first, even if no
      // server had been started.
      fs::remove(received);
      const auto error = serverError([&] { supervisor.endpoint(model); });
      EXPECT_EQ(error.kind(), c.kind);
      // Searching backwards from position 0 can match only at the very start, so this is a test
      // for a prefix. The log may go on after it.
      EXPECT_EQ(std::string(error.what()).rfind(c.description, 0), 0u) << error.what();
      EXPECT_NE(error.logText().find(c.logPart), std::string::npos) << error.logText();
      const auto got = nlohmann::json::parse(readFile(received), nullptr, false);
      ASSERT_TRUE(got.is_object()) << "the server was started";
      // The pid comes from the fake server's own notes, since a failed start hands out no endpoint
      // to take it from.
      EXPECT_TRUE(eventually([&] { return !runs(got["pid"].get<pid_t>()); }));
      EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.key"));
      EXPECT_FALSE(fs::exists(stateDirectory() / "llama-server.json"));
    }
  }
}

TEST_F(LlamaServerSupervisorTest, AServerAnswering503ForAWhileIsWaitedFor) {
  const auto model = fakeModel({{"unhealthy", 5}});
  LlamaServerSupervisor supervisor(configuration(kFakeServer));
  // A server that answers but is not healthy yet must neither fail the start nor be handed out
  // early. The request after it has to find it healthy at the first try.
  const auto endpoint = supervisor.endpoint(model);
  EXPECT_EQ(request(endpoint.url("health")).status, 200);
}

TEST_F(LlamaServerSupervisorTest, ACancelledStartTearsTheServerDown) {
  const fs::path received = tmp / "received.json";
  const auto model = fakeModel({{"neverReady", true}, {"record", received.string()}});
  LlamaServerSupervisor supervisor(configuration(kFakeServer));
  std::stop_source stop;
  std::thread canceller([&] {
    // The file appears once the fake server runs, so the cancellation arrives in the middle of the
    // start. Cancelling earlier could end the call before there was a process to tear down. If the
    // wait gives up, the stop is requested all the same.
    eventually([&] { return fs::exists(received); });
    stop.request_stop();
  });
  EXPECT_THROW(supervisor.endpoint(model, stop.get_token()), CancellationError);
  canceller.join();
  const auto got = nlohmann::json::parse(readFile(received));
  EXPECT_TRUE(eventually([&] { return !runs(got["pid"].get<pid_t>()); }));
}

TEST_F(LlamaServerSupervisorTest, RefusalsBeforeAnythingStarts) {
  const fs::path received = tmp / "received.json";
  const auto model = fakeModel({{"record", received.string()}});
  const fs::path root = tmp / "root";
  // The system configuration is looked up below a root that the test chooses, so the real /etc is
  // left alone. The expected message names the path without that root.
  writeFile(root / "etc/llama.cpp/config.ini", "[server]\n");
  const fs::path notExecutable = tmp / "llama-server";
  writeFile(notExecutable, "#!/bin/sh\n");
  fs::create_directories(tmp / "a-directory.gguf");

  struct Case {
    std::string name;
    std::function<void(LlamaServerConfiguration&)> configure;
    fs::path model;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"config.ini", [&](auto& c) { c.systemConfigRoot = root; }, model,
       "The local model server is unavailable: /etc/llama.cpp/config.ini would configure the "
       "server; remove it to use local models."},
      {"no program", [&](auto& c) { c.executable = tmp / "missing"; }, model,
       "The local model server is missing: " + (tmp / "missing").string() + "."},
      {"not executable", [&](auto& c) { c.executable = notExecutable; }, model,
       "The local model server is missing: " + notExecutable.string() + "."},
      {"model is a directory", [](auto&) {}, tmp / "a-directory.gguf",
       "The local model is not installed: " + (tmp / "a-directory.gguf").string() + "."},
      {"no model", [](auto&) {}, tmp / "missing.gguf",
       "The local model is not installed: " + (tmp / "missing.gguf").string() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configuration(kFakeServer);
    // Each case starts from a working configuration and model and spoils one thing, so the message
    // can be traced to that one cause.
    c.configure(config);
    LlamaServerSupervisor supervisor(config);
    EXPECT_EQ(std::string(serverError([&] { supervisor.endpoint(c.model); }).what()),
              c.description);
    // The model script asks the fake server to write this file when it starts, so its absence
    // shows that the refusal came first.
    EXPECT_FALSE(fs::exists(received)) << "nothing was started";
  }
}

// A listening TCP socket of this process on 127.0.0.1; SO_REUSEPORT lets
// another process of ours share the port.
struct OwnListener {
  // The socket is made here, before the constructor's body runs. SO_REUSEPORT has to be set
  // between this and the bind, because it has no effect on a socket that is already bound.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit OwnListener(int at = 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(at));
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    // With port 0 the kernel chooses at bind time. getsockname has written the real address back,
    // and the port in it is in network byte order.
    port = ntohs(address.sin_port);
  }
  ~OwnListener() { ::close(fd); }
};

TEST_F(LlamaServerSupervisorTest, OnlyOurProcessHoldingEveryListenerOfThePortVerifies) {
  ForeignListener foreign(tmp / "listener.log");
  const pid_t self = ::getpid();
  const auto identity = ownProcessIdentity(self);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->executable, executableOf(self));
  EXPECT_EQ(identity->startTime, startTimeOf(self));
  EXPECT_EQ(processOwnership(self), ProcessOwnership::ours);
  EXPECT_EQ(processOwnership(deadPid()), ProcessOwnership::gone);
  EXPECT_EQ(processOwnership(foreign.pid()), ProcessOwnership::otherUser);
  EXPECT_FALSE(ownProcessIdentity(foreign.pid()));
  {
    // An exited child not yet reaped holds its number, but runs no more.
    pid_t zombie = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(::posix_spawn(&zombie, "/bin/true", nullptr, nullptr, argv, environ), 0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
    // WNOWAIT above waits for the child's end but leaves it unreaped, so it is certain to be a
    // zombie here. The waitpid afterwards removes it for good.
    EXPECT_EQ(processOwnership(zombie), ProcessOwnership::gone);
    ::waitpid(zombie, nullptr, 0);
  }

  OwnListener own;
  EXPECT_TRUE(holdsListeners(self, own.port));
  EXPECT_EQ(loopbackListeningPort(self), own.port);
  // Verification needs two things: the pid must still be the same run of the same program, and
  // that process must hold the port. The checks below spoil one of them at a time.
  EXPECT_TRUE(isVerifiedServer(*identity, own.port));
  EXPECT_FALSE(holdsListeners(self, foreign.port()));
  EXPECT_FALSE(isVerifiedServer(*identity, foreign.port()));
  auto otherRun = *identity;
  // Same pid and program but another start time: this is how a reused number looks, and the reason
  // why the start time belongs to the identity.
  ++otherRun.startTime;
  EXPECT_FALSE(isVerifiedServer(otherRun, own.port));
  auto otherProgram = *identity;
  otherProgram.executable = "/usr/bin/python3";
  EXPECT_FALSE(isVerifiedServer(otherProgram, own.port));

  // Another process of ours on the same port (SO_REUSEPORT): ours no longer
  // holds every listener, and its child is no more the server than it is.
  const fs::path log = tmp / "sharer.log";
  Child sharer({"/usr/bin/python3", "-c",
                "import signal, socket\n"
                "s = socket.socket()\n"
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                "s.bind(('127.0.0.1', " +
                    std::to_string(own.port) +
                    "))\n"
                    "s.listen()\n"
                    "print('listening', flush=True)\n"
                    "signal.pause()\n"},
               log);
  ASSERT_TRUE(eventually([&] { return readFile(log).find("listening") != std::string::npos; }));
  // Each process does hold a listener on the port, but neither holds all of them. The kernel may
  // give a new connection to either one, so a request could reach the wrong process.
  EXPECT_FALSE(holdsListeners(self, own.port));
  EXPECT_FALSE(holdsListeners(sharer.pid(), own.port));
  EXPECT_FALSE(isVerifiedServer(*identity, own.port));

  // Two ports at 127.0.0.1: which one is the server's is not for us to guess.
  OwnListener second;
  // The first listener is still open, so this process now listens on two ports and the function
  // gives no answer instead of picking one.
  EXPECT_FALSE(loopbackListeningPort(self));
}

TEST(LlamaServerRecordTest, OnlyAWellFormedRecordIsValid) {
  LlamaServerRecord good;
  good.port = 50123;
  good.apiKey = std::string(64, 'a');
  good.model = "/models/tiny.gguf";
  good.pid = 4242;
  good.ownerPID = 4243;
  good.startedAt = std::chrono::system_clock::from_time_t(1797623605);
  // The exact text is fixed: keys in alphabetical order, two spaces of indentation, the time in
  // UTC and a line end after the last brace. The two identity keys do not appear while they are
  // unset.
  const std::string text = good.encode();
  EXPECT_EQ(text, "{\n  \"apiKey\": \"" + good.apiKey +
                      "\",\n  \"host\": \"127.0.0.1\",\n  \"model\": \"/models/tiny.gguf\",\n"
                      "  \"ownerPID\": 4243,\n  \"pid\": 4242,\n  \"port\": 50123,\n"
                      "  \"startedAt\": \"2026-12-18T19:53:25Z\",\n  \"version\": 1\n}\n");
  ASSERT_TRUE(LlamaServerRecord::decode(text));
  EXPECT_EQ(*LlamaServerRecord::decode(text), good);
  EXPECT_TRUE(good.isValid());

  // Each entry takes the valid record and changes one field to a value just outside the rule, such
  // as port 1023 or 65536 for a range of 1024 to 65535.
  const std::vector<std::pair<std::string, std::function<void(LlamaServerRecord&)>>> invalid = {
      {"version 2", [](auto& r) { r.version = 2; }},
      {"host localhost", [](auto& r) { r.host = "localhost"; }},
      {"port 1023", [](auto& r) { r.port = 1023; }},
      {"port 65536", [](auto& r) { r.port = 65536; }},
      {"pid 1", [](auto& r) { r.pid = 1; }},
      {"ownerPID 1", [](auto& r) { r.ownerPID = 1; }},
      {"key in capitals", [](auto& r) { r.apiKey = std::string(64, 'A'); }},
      {"key too short", [](auto& r) { r.apiKey = std::string(63, 'a'); }},
      {"relative model", [](auto& r) { r.model = "models/tiny.gguf"; }},
  };
  for (const auto& [name, change] : invalid) {
    auto record = good;
    change(record);
    EXPECT_FALSE(record.isValid()) << name;
  }
  // The lowest values that still pass: port 1024 and pid 2. Together with the failing 1023 and 1
  // they pin down both limits.
  EXPECT_TRUE([&] {
    auto edge = good;
    edge.port = 1024;
    edge.pid = edge.ownerPID = 2;
    return edge.isValid();
  }());

  auto json = nlohmann::json::parse(text);
  // Unlike the records above, these cannot be turned into a record at all. A clock that counts
  // nanoseconds in 64 bits does not reach back to the year 1013, and 4294967296 is 2 to the power
  // of 32, which cut to 32 bits would become pid 0.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> undecodable = {
      {"no startedAt", [](auto& j) { j.erase("startedAt"); }},
      {"port as text", [](auto& j) { j["port"] = "50123"; }},
      {"not a date", [](auto& j) { j["startedAt"] = "yesterday"; }},
      {"year beyond the clock", [](auto& j) { j["startedAt"] = "1013-12-18T20:53:25Z"; }},
      {"fraction with an exponent", [](auto& j) { j["startedAt"] = "2026-12-18T20:53:25.5e300Z"; }},
      {"no zone", [](auto& j) { j["startedAt"] = "2026-12-18T20:53:25"; }},
      {"pid beyond 32 bits", [](auto& j) { j["pid"] = 4294967296LL; }},
  };
  for (const auto& [name, change] : undecodable) {
    auto changed = json;
    change(changed);
    EXPECT_FALSE(LlamaServerRecord::decode(changed.dump())) << name;
  }
  // The identity keys are added, and optional: of the wrong type they count as absent.
  auto identified = good;
  identified.executable = "/bundle/Helpers/llama-server";
  identified.processStartTime = 123456789;
  const std::string identifiedText = identified.encode();
  EXPECT_NE(identifiedText.find("  \"executable\": \"/bundle/Helpers/llama-server\",\n  \"host\""),
            std::string::npos)
      << identifiedText;
  EXPECT_NE(identifiedText.find("  \"pid\": 4242,\n  \"port\": 50123,\n  \"processStartTime\": "
                                "123456789,\n  \"startedAt\""),
            std::string::npos)
      << identifiedText;
  ASSERT_TRUE(LlamaServerRecord::decode(identifiedText));
  EXPECT_EQ(*LlamaServerRecord::decode(identifiedText), identified);
  EXPECT_EQ(identified.serverIdentity(),
            (ProcessIdentity{4242, "/bundle/Helpers/llama-server", 123456789}));
  // Without the program and the start time there is no identity to compare, and a record may still
  // be valid in that state.
  EXPECT_FALSE(good.serverIdentity());
  // A bad identity key must not cost the whole record: it still decodes and counts as valid, but
  // serverIdentity() is empty, so nobody can take it for a verified server. The start time fails
  // both as text and as a negative number.
  for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"executable", 5}, {"processStartTime", "123456789"}, {"processStartTime", -1}}) {
    auto changed = nlohmann::json::parse(identifiedText);
    changed[key] = value;
    const auto decoded = LlamaServerRecord::decode(changed.dump());
    ASSERT_TRUE(decoded) << key;
    EXPECT_FALSE(decoded->serverIdentity()) << key;
    EXPECT_TRUE(decoded->isValid()) << key;
  }

  // Dates from other writers: fractions and offsets.
  json["startedAt"] = "2026-12-18T20:53:25.500+01:00";
  const auto other = LlamaServerRecord::decode(json.dump());
  ASSERT_TRUE(other);
  // 20:53:25.5 at an offset of one hour is 19:53:25.5 in UTC, half a second after the time in
  // `good`.
  EXPECT_EQ(other->startedAt, good.startedAt + 500ms);
}

TEST(LlamaServerRecordTest, ReadGivesNothingForAMissingOversizedOrInvalidRecord) {
  TempDir tmp;
  EXPECT_FALSE(LlamaServerRecord::read(tmp.path()));
  writeFile(tmp / "llama-server.json", "{\"version\": 1}");
  EXPECT_FALSE(LlamaServerRecord::read(tmp.path()));
  LlamaServerRecord record;
  record.port = 50123;
  record.apiKey = std::string(64, 'a');
  record.model = "/m.gguf";
  record.pid = 4242;
  record.ownerPID = 4243;
  writeFile(tmp / "llama-server.json", record.encode());
  // Shows that this record is accepted as it stands, so that the refusal of the padded one below
  // can only come from its size.
  EXPECT_TRUE(LlamaServerRecord::read(tmp.path()));
  std::string padded = record.encode();
  // Two characters from the end is just before the closing brace and the line end. Spaces there
  // are allowed in JSON, so the text stays well-formed and only grows too long.
  padded.insert(padded.size() - 2, std::string(65536, ' '));
  writeFile(tmp / "llama-server.json", padded);
  EXPECT_FALSE(LlamaServerRecord::read(tmp.path())) << "more than 65536 bytes";
}

TEST(LlamaServerLogTailTest, LastTwoThousandBytesDecodedAndTrimmed) {
  TempDir tmp;
  // "é" is two bytes; the cut 2000 bytes from the end falls inside one.
  std::string log = std::string(3000, 'x') + "\xC3\xA9";
  log += std::string(1994, 'y') + "\xFF" + "z\n \n";
  // The log has 3000 + 2 + 1994 + 1 + 4 = 5001 bytes, so the last 2000 begin at offset 3001. The
  // two bytes of "é" are at 3000 and 3001, and only the second is kept.
  ASSERT_EQ(log.size() - 2000, 3001u);
  writeFile(tmp / "a.log", log);
  // The lone second byte of "é" and the invalid 0xFF each become the replacement character, which
  // is three bytes in UTF-8. The white space after the z is trimmed. The result may therefore be
  // longer than the bytes it was made from.
  EXPECT_EQ(llamaServerLogTail(tmp / "a.log"),
            "\xEF\xBF\xBD" + std::string(1994, 'y') + "\xEF\xBF\xBD" + "z");
  writeFile(tmp / "short.log", "\n  started\n");
  EXPECT_EQ(llamaServerLogTail(tmp / "short.log"), "started");
  // A missing log gives an empty text and no exception, so an error report can still be put
  // together when the server wrote nothing.
  EXPECT_EQ(llamaServerLogTail(tmp / "missing.log"), "");
}

}  // namespace
}  // namespace ostrevo::models
