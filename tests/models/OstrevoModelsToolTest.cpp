// The real ostrevo-models binary, run as a person or a script would, against a
// store in a temporary directory and the loopback HTTPS test server.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "models/FilePrimitives.h"
#include "models/ModelCatalog.h"
#include "models/ModelStore.h"
#include "tests/models/HttpsTestServer.h"
#include "tests/support/Eventually.h"

namespace ostrevo::models {
namespace {

using namespace ostrevo::models::testing;

const char* kRev = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kTryHelp = "Try 'ostrevo-models --help' for more information.\n";

// One run of the tool, its output in files; killed and reaped if left running.
class ToolProcess {
 public:
  // Output goes to files instead of pipes: a test can wait first and read afterwards without the
  // tool blocking on a full pipe. The counter keeps apart the files of several runs in one
  // directory.
  ToolProcess(const fs::path& dir, const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_ = dir / ("out-" + tag);
    err_ = dir / ("err-" + tag);
    const fs::path home = dir / "home";
    fs::create_directories(home);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child never leaves this branch: it becomes the tool or ends by _exit with 127, the
    // status shells use for a command that cannot be run. _exit skips the exit handlers inherited
    // from the test process. HOME points into the temporary directory and XDG_DATA_HOME is unset,
    // so even a run without --root stays away from the user's own store.
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      std::vector<char*> argv{const_cast<char*>(OSTREVO_MODELS_TOOL)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(OSTREVO_MODELS_TOOL, argv.data());
      ::_exit(127);
    }
  }
  ~ToolProcess() {
    // The check matters: after wait() pid_ is -1, and kill with -1 signals every process the user
    // may signal. For the same reason signal() is to be called before wait().
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  int wait() {
    int status = 0;
    // waitpid can be broken off by a signal to the test process; EINTR means try again, not that
    // the tool has ended.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // An exit gives its own status, a death by signal 128 plus the signal's number, as shells do:
    // SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
};

struct Result {
  int status;
  std::string out, err;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

using quorvel::testsupport::eventually;

class OstrevoModelsToolTest : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::shared();
  HttpsTestServer& server = servers.primary;
  TempDir dir;
  fs::path root = dir / "store";
  // gtest sets the running test before it builds the fixture, so the name is ready for a member
  // initialiser. As a folder on the shared server it separates the requests of one test from
  // another's.
  std::string prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();

  Result tool(std::vector<std::string> args) {
    // The options go in front of the command, whatever the test passes. Tests that need other
    // options, or none, build a ToolProcess themselves.
    args.insert(args.begin(),
                {"--root", root.string(), "--cacert", servers.certs.caFile().string()});
    ToolProcess p(dir.path(), args);
    const int status = p.wait();
    return {status, p.out(), p.err()};
  }
  // Returns while the tool runs, for tests that signal it or run a second one beside it. If an
  // ASSERT ends the test early, the destructor kills and reaps the process.
  std::unique_ptr<ToolProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--root", root.string(), "--cacert", servers.certs.caFile().string()});
    return std::make_unique<ToolProcess>(dir.path(), args);
  }

  // Serves the files and writes their manifest as JSON; returns the file name.
  fs::path manifestFile(const std::string& repoName,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& query = "") {
    // Served paths depend on the test but not on repoName, so two models in one test need
    // different file paths, as in the list test with a.bin and b.bin. The query is part of the
    // pinned URL alone, which leaves the path that requests() looks up unchanged.
    std::vector<ModelFile> pins;
    for (const auto& [path, content] : files) {
      server.serve(prefix + "/" + path, content);
      pins.emplace_back(path, static_cast<std::int64_t>(content.size()), sha256Hex(content),
                        server.url("/" + prefix + "/" + path + query));
    }
    const ModelManifest manifest("owner/" + repoName, kRev, pins);
    const fs::path file = dir / (repoName + ".json");
    writeFile(file, manifest.toJson().dump(2));
    return file;
  }
  ModelManifest load(const fs::path& file) {
    return ModelManifest::fromJson(nlohmann::json::parse(readFile(file)));
  }
  std::vector<HttpsTestServer::Request> requests(const std::string& path) const {
    return server.requests("/" + prefix + "/" + path);
  }
};

TEST_F(OstrevoModelsToolTest, InstallRecordListCollectAndRemove) {
  const auto file = manifestFile(
      "model-x", {{"a.bin", patternBytes(5000, 1)}, {"sub/b.bin", patternBytes(3000, 2)}});
  const auto manifest = load(file);
  const auto entry = (fs::path(root) / manifest.entryName()).string();

  auto r = tool({"install", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Progress on stderr; the result alone on stdout.
  EXPECT_EQ(r.out, entry + "\n");
  const auto out = lines(r.err);
  ASSERT_GE(out.size(), 4u) << r.err;
  EXPECT_EQ(out.front(), "checking");
  EXPECT_EQ(out[1], "downloading 0/8000");
  EXPECT_EQ(out[out.size() - 3], "downloading 8000/8000");
  EXPECT_EQ(out[out.size() - 2], "verifying");
  EXPECT_EQ(out.back(), "ready " + entry);

  r = tool({"installed", file.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, entry + "\n");
  r = tool({"verify", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, entry + "\n");

  r = tool({"uses", "com.ostrevo.quorvel.mac", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"in-use"});
  EXPECT_EQ(r.out, manifest.entryName() + "\n");
  r = tool({"list"});
  // 5000 and 3000 bytes make 8000, and 8000 / 1024 = 7.8125 is shown as 7.8 KiB.
  EXPECT_EQ(r.out, manifest.entryName() + "\t8000\t7.8 KiB\tcom.ostrevo.quorvel.mac\n");
  r = tool({"gc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // in use: kept

  // With no manifest after the application's name, the call replaces its list by an empty one. The
  // entry then has no user left, and the next gc removes it and prints its name.
  r = tool({"uses", "com.ostrevo.quorvel.mac"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"gc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, manifest.entryName() + "\n");
  r = tool({"installed", file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(existsNoFollow(entry));
  EXPECT_EQ(requests("a.bin").size(), 1u);
}

TEST_F(OstrevoModelsToolTest, ListShowsEveryAppUsingAnEntryAndMarksDamagedOnes) {
  const auto one = manifestFile("model-one", {{"a.bin", patternBytes(1500, 9)}});
  const auto two = manifestFile("model-two", {{"b.bin", patternBytes(2048, 10)}});
  ASSERT_EQ(tool({"install", one.string()}).status, 0);
  ASSERT_EQ(tool({"install", two.string()}).status, 0);
  ASSERT_EQ(tool({"uses", "com.example.b", one.string(), two.string()}).status, 0);
  ASSERT_EQ(tool({"uses", "com.example.a", one.string()}).status, 0);
  const auto nameOne = load(one).entryName(), nameTwo = load(two).entryName();
  // The files stay and just the record goes. The entry can no longer count as installed, yet the
  // list still gives its 2048 bytes and the application that claims it.
  fs::remove(root / ".entries" / (nameTwo + ".json"));  // two loses its record

  const auto r = tool({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // com.example.b claimed the entry first, but the applications are listed by name. 1500 / 1024 =
  // 1.46 rounds to 1.5 KiB.
  EXPECT_EQ(r.out, nameOne + "\t1500\t1.5 KiB\tcom.example.a,com.example.b\n" + nameTwo +
                       "\t2048\t2.0 KiB\tcom.example.b\t(damaged: not installed)\n");

  // The same for scripts, as JSON; the option may follow the command or lead.
  const nlohmann::json expected = nlohmann::json::parse(
      R"([{"name":")" + nameOne + R"(","bytes":1500,"state":"installed",
           "apps":["com.example.a","com.example.b"]},
          {"name":")" + nameTwo + R"(","bytes":2048,"state":"damaged","apps":["com.example.b"]}])");
  for (const auto& args : {std::vector<std::string>{"list", "--json"}, {"--json", "list"}}) {
    const auto j = tool(args);
    EXPECT_EQ(j.status, 0) << j.err;
    // With exceptions switched off, output that is not JSON parses to a discarded value and the
    // comparison fails with the text shown, where a throw would end the test without it.
    EXPECT_EQ(nlohmann::json::parse(j.out, nullptr, false), expected) << j.out;
  }
}

TEST_F(OstrevoModelsToolTest, AStoreNotMadeYetListsAsEmpty) {
  ASSERT_FALSE(fs::exists(root));
  for (const auto& [args, out] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"list"}, ""}, {{"list", "--json"}, "[]\n"}, {{"in-use"}, ""}}) {
    const auto r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(root));  // looking made nothing
}

TEST_F(OstrevoModelsToolTest, VerifyFindsAFileChangedBehindTheStoresBack) {
  const auto file = manifestFile("model-v", {{"w.bin", patternBytes(4000, 3)}});
  ASSERT_EQ(tool({"install", file.string()}).status, 0);
  const fs::path weights = root / load(file).entryName() / "w.bin";
  ::chmod(weights.c_str(), 0644);
  // The size stays at 4000 bytes and the record is untouched, so only reading the content can show
  // the change. The installed command does not do that and still answers 0; verify hashes the file
  // and names it.
  writeFile(weights, std::string(4000, '\0'));
  ASSERT_EQ(tool({"installed", file.string()}).status, 0);  // the quick check cannot see it
  const auto r = tool({"verify", file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(ModelStoreError::integrity("w.bin").what()) + "\n");
}

TEST_F(OstrevoModelsToolTest, KilledInstallResumesWithOnlyTheMissingBytes) {
  const std::string weights = patternBytes(3 << 20, 4);
  const auto file = manifestFile("model-k", {{"w.bin", weights}}, "?rate=400000");
  const auto manifest = load(file);
  const fs::path partial = root / ".partial" / manifest.entryName() / "w.bin";

  auto first = start({"install", file.string()});
  // Past 100000 bytes the download is well under way, and at the limited rate far from the end of
  // its 3 MiB. A kill then leaves a real part to resume from.
  ASSERT_TRUE(
      eventually([&] { return existsNoFollow(partial) && fs::file_size(partial) > 100000; }));
  // SIGKILL cannot be handled, so the tool gets no chance to tidy up: what can be resumed is what
  // had already reached the file. The second run also shows that the lock of a killed process does
  // not stay behind.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  const auto kept = fs::file_size(partial);
  ASSERT_LT(kept, weights.size());

  const auto r = tool({"install", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = requests("w.bin");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].range.has_value());
  // The second request starts at the byte after those kept, and the progress begins there too:
  // with 120000 bytes kept, "bytes=120000-" and "downloading 120000/3145728".
  EXPECT_EQ(got[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(lines(r.err)[1],
            "downloading " + std::to_string(kept) + "/" + std::to_string(weights.size()));
  EXPECT_EQ(readFile(root / manifest.entryName() / "w.bin"), weights);
}

TEST_F(OstrevoModelsToolTest, InterruptCancelsCleanlyAndTheNextInstallResumes) {
  const std::string weights = patternBytes(3 << 20, 5);
  const auto file = manifestFile("model-c", {{"w.bin", weights}}, "?rate=400000");
  const auto manifest = load(file);
  const fs::path partial = root / ".partial" / manifest.entryName() / "w.bin";

  auto first = start({"install", file.string()});
  ASSERT_TRUE(
      eventually([&] { return existsNoFollow(partial) && fs::file_size(partial) > 100000; }));
  first->signal(SIGINT);
  // 130 is 128 plus SIGINT, 2. wait() would give the same for a tool that died of the signal, so
  // the message on the next line is what shows that it caught the interrupt and ended by itself.
  EXPECT_EQ(first->wait(), 130);
  EXPECT_EQ(lines(first->err()).back(), "Cancelled. Run the same command again to resume.");
  EXPECT_EQ(first->out(), "");
  const auto kept = fs::file_size(partial);
  EXPECT_TRUE(ModelFileLock::tryAcquire(root / ".locks" / (manifest.entryName() + ".lock")));

  // A paused download shows in the list and can be thrown away.
  auto r = tool({"list"});
  const auto listed = lines(r.out);
  ASSERT_EQ(listed.size(), 1u) << r.out;
  // rfind with position 0 finds a match at the start alone, so this tests how the line begins. The
  // size shown is what has been downloaded so far, not the pinned size.
  EXPECT_EQ(listed[0].rfind(manifest.entryName() + "\t" + std::to_string(kept) + "\t", 0), 0u);
  EXPECT_TRUE(listed[0].ends_with("\tpartial download")) << listed[0];

  r = tool({"install", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = requests("w.bin");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(OstrevoModelsToolTest, TwoInstallsAtOnceDownloadOnce) {
  const std::string weights = patternBytes(4 << 20, 6);
  const auto file = manifestFile("model-t", {{"w.bin", weights}}, "?rate=1000000");
  const auto manifest = load(file);
  const fs::path partial = root / ".partial" / manifest.entryName() / "w.bin";

  auto first = start({"install", file.string()});
  ASSERT_TRUE(eventually([&] { return existsNoFollow(partial); }));  // it holds the lock now
  auto second = start({"install", file.string()});
  EXPECT_EQ(first->wait(), 0) << first->err();
  EXPECT_EQ(second->wait(), 0) << second->err();

  const auto entry = (root / manifest.entryName()).string();
  EXPECT_EQ(second->out(), entry + "\n");
  EXPECT_EQ(lines(second->err()), (std::vector<std::string>{"checking", "waiting for another app",
                                                            "verifying", "ready " + entry}));
  EXPECT_EQ(requests("w.bin").size(), 1u);
  EXPECT_EQ(readFile(fs::path(entry) / "w.bin"), weights);
}

TEST_F(OstrevoModelsToolTest, TerminalShowsAProgressBarWithRateAndTimeLeft) {
  const auto file = manifestFile("model-p", {{"w.bin", patternBytes(1 << 20, 8)}}, "?rate=700000");
  const auto entry = (root / load(file).entryName()).string();
  int master = -1;
  // The tool shows the bar when it writes to a terminal. forkpty gives the child one for all three
  // streams, so stdout and stderr arrive mixed on one screen and each newline as \r\n.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", dir.path().c_str(), 1);
    const std::string cacert = servers.certs.caFile().string();
    ::execl(OSTREVO_MODELS_TOOL, OSTREVO_MODELS_TOOL, "--root", root.c_str(), "--cacert",
            cacert.c_str(), "install", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string screen;
  char buffer[4096];
  // Read to the end before waitpid: a terminal holds little, and the tool would block on a full
  // one while the test waited for it to exit.
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has gone
    screen.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_EQ(screen.rfind("checking\r\n", 0), 0u) << screen;
  EXPECT_NE(screen.find("\r[#"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" / 1.0 MiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("/s  ETA "), std::string::npos) << screen;
  EXPECT_NE(screen.find("100.0%  1.0 MiB / 1.0 MiB"), std::string::npos) << screen;
  EXPECT_TRUE(screen.ends_with("\r\nverifying\r\nready " + entry + "\r\n" + entry + "\r\n"))
      << screen;
}

TEST_F(OstrevoModelsToolTest, DiscardPartialThrowsAwayAPausedDownload) {
  // The query makes the server hang up after 400 of the 1000 bytes, so the install fails on its
  // own at a known point. A short body counts as an error, but its 400 bytes are kept.
  const auto file = manifestFile("model-d", {{"w.bin", patternBytes(1000, 7)}}, "?close-after=400");
  const auto manifest = load(file);
  auto r = tool({"install", file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).back(),
            std::string(ModelStoreError::invalidResponse("download ended early").what()));
  EXPECT_EQ(fs::file_size(root / ".partial" / manifest.entryName() / "w.bin"), 400u);
  r = tool({"discard-partial", file.string()});
  EXPECT_EQ(r.out, "discarded\n");
  EXPECT_FALSE(existsNoFollow(root / ".partial" / manifest.entryName()));
  r = tool({"discard-partial", file.string()});
  EXPECT_EQ(r.out, "no partial download\n");
}

TEST_F(OstrevoModelsToolTest, MistakesAPersonMakesGetMessagesThatSayWhat) {
  const std::string missing = (dir / "missing.json").string();
  const std::string folder = (dir / "folder").string();
  fs::create_directories(folder);
  const std::string bad = (dir / "bad.json").string();
  writeFile(bad, "{\n  \"repository\": owner/model\n}\n");
  struct Case {
    std::vector<std::string> args;
    // The statuses follow sysexits.h: 64 for a wrong command line, 66 for an input file that
    // cannot be read. A file that was read but is not valid gives 1.
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--root", root.string(), "install", missing},
       66,
       "cannot read manifest " + missing + ": No such file or directory\n"},
      {{"--root", root.string(), "verify", folder},
       66,
       "cannot read manifest " + folder + ": Is a directory\n"},
      {{"--root", root.string(), "catalog", missing},
       66,
       "cannot read catalog " + missing + ": No such file or directory\n"},
      {{"--root", root.string(), "installed", bad},
       1,
       bad + " is not valid JSON at line 2, column 17\n"},
      {{"--root", root.string(), "catalog", bad},
       1,
       bad + " is not valid JSON at line 2, column 17\n"},
      {{"--root", bad, "list"}, 1, "cannot read store " + bad + ": Not a directory\n"},
      {{"--root", root.string(), "frobnicate"},
       64,
       "ostrevo-models: unknown command frobnicate\n" + kTryHelp},
      {{}, 64, "ostrevo-models: no command\n" + kTryHelp},
      {{"install", "--builtin", "nope"},
       64,
       "ostrevo-models: no built-in model nope (known: gemma-4-26b-a4b gemma-4-e4b)\n" + kTryHelp},
      {{"list", "--memory", "5"}, 64, "ostrevo-models: --memory is not an option of list\n" + kTryHelp},
      {{"install", missing, "--builtin", "gemma-4-e4b"},
       64,
       "ostrevo-models: name one model: MANIFEST.json or --builtin ID\n" + kTryHelp},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    // Started without tool(), which would add its own --root and --cacert: these cases include an
    // empty command line and a --root that is a file.
    ToolProcess p(dir.path(), c.args);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), c.err);
  }
  // The help names every built-in model by the id --builtin takes.
  ToolProcess help(dir.path(), {"--help"});
  EXPECT_EQ(help.wait(), 0);
  const std::string text = help.out();
  for (const auto& model : LanguageModels::all()) {
    // The newline and spaces around the id make it match as the first word of a line, not inside
    // another id or in running text.
    EXPECT_NE(text.find("\n  " + model.id + " "), std::string::npos) << model.id << "\n" << text;
  }
  EXPECT_EQ(help.err(), "");
}

TEST_F(OstrevoModelsToolTest, SmallCommandsAndTheirErrors) {
  const fs::path badManifest = dir / "bad.json";
  // An entry name joins owner and name with two hyphens, so an owner containing them is refused.
  // The error expected below speaks of the repository, so that check must come before any about
  // the revision or the files.
  writeFile(badManifest, R"({"repository": "a--b/c", "revision": "x", "files": []})");
  const fs::path catalog = dir / "catalog.json";
  writeFile(catalog, R"({"version": 1, "models": [{"id": "tiny", "runtime": "litert-lm",
    "repo": "owner/tiny", "revision": "0123456789abcdef0123456789abcdef01234567",
    "files": [{"path": "t.bin", "bytes": 2048, "sha256": ")" +
                         std::string(64, 'a') +
                         R"(", "url": "https://hub.test/t.bin"}],
    "license": "MIT", "minimumMemoryBytes": 1, "notes": ""}]})");
  const fs::path catalog2 = dir / "catalog2.json";
  writeFile(catalog2, R"({"version": 2, "models": []})");
  // gc has to know the uses before it removes anything. A file among the use records that it
  // cannot read as one makes it stop with an error instead of taking entries for unused.
  writeFile(root / ".uses" / "notes.txt", "not a record");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // 34359738368 is 32 GiB exactly and picks one model; one byte less picks the other, so the limit
  // itself belongs to the upper range.
  const std::vector<Case> cases = {
      {{"path"}, 0, root.string() + "\noverride\n", ""},
      {{"recommended", "--memory", "34359738368"}, 0, "gemma-4-26b-a4b\tGemma 4 26B-A4B\n", ""},
      {{"recommended", "--memory", "34359738367"}, 0, "gemma-4-e4b\tGemma 4 E4B\n", ""},
      {{"catalog", catalog.string()},
       0,
       "tiny\tlitert-lm\towner--tiny@0123456789abcdef0123456789abcdef01234567\t1 files\t2.0 KiB\n",
       ""},
      {{"catalog", catalog2.string()},
       1,
       "",
       ModelStoreError::invalidManifest("unsupported catalog version 2").what() +
           std::string("\n")},
      {{"install", badManifest.string()},
       1,
       "",
       ModelStoreError::invalidManifest("repository must be owner/name").what() +
           std::string("\n")},
      {{"uses", ".bad", "--builtin", "gemma-4-e4b"},
       1,
       "",
       ModelStoreError::invalidManifest("invalid app identifier").what() + std::string("\n")},
      {{"gc"}, 1, "", ModelStoreError::invalidRecord(".uses/notes.txt").what() + std::string("\n")},
      {{"installed", "--builtin", "gemma-4-e4b"},
       1,
       "",
       "unsloth--gemma-4-E4B-it-GGUF@bfc15c382204943c3a8fff0c750b94ae2364d7a3 is not installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Without --root the store is under the data folder of HOME.
  ToolProcess p(dir.path(), {"path"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(),
            (dir / "home/.local/share/Ostrevo/Models").string() + "\napplicationSupport\n");
  // Usage mistakes exit 64.
  for (const auto& args : std::vector<std::vector<std::string>>{{"frobnicate"}, {}, {"install"}}) {
    EXPECT_EQ(tool(args).status, 64);
  }
}

}  // namespace
}  // namespace ostrevo::models
