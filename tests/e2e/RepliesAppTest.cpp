// Replies through the real application: the real llama-server in the bundle,
// a tiny model in the temporary home's shared store, the page's agent methods
// driven by the `quorvel` command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "models/LlamaServerSupervisor.h"
#include "models/ModelStore.h"
#include "tests/e2e/AppFixture.h"
#include "tests/models/HttpsTestServer.h"
#include "tests/replies/TinyModel.h"

namespace quorvel::e2e {
namespace {

using namespace agent::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace models = ostrevo::models;

// Checks replies end to end by running the `quorvel` command and pressing keys in the window, then
// reading back what the application says about its models. A test first lays down its setting:
// settings.ini, files in the shared store, a keyring or a server. It then calls startApp() and
// polls until the answers change. The helpers share the temporary home `tmp`, the environment
// `env` and the `tiny` model that SetUp() writes. Settings must be written before the start, while
// files in the store may also change under the running application.
class RepliesAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(fs::exists(QUORVEL_BUNDLE_DIR "/Helpers/llama-server"))
        << "the bundle has no llama-server: run scripts/setup";
    // Written anew for each test. A fatal failure in SetUp() keeps the test body from running,
    // which is why the helpers and tests dereference `tiny` without checking it again.
    tiny = replies::testing::tinyModel();
    ASSERT_TRUE(tiny) << "the tiny model could not be written";
  }

  // The tiny model as the only built-in model, downloaded from url.
  models::ModelManifest useTinyModel(const std::string& url, const std::string& caFile = "") {
    // Size and hash come from the model just written, and the same ModelFile goes into both the
    // manifest and the settings. The manifest returned therefore names the entry the application
    // will look for, and the tests can use it on the store.
    models::ModelFile file("tiny.gguf", tiny->bytes, tiny->sha256, url);
    models::ModelManifest manifest("test/tiny-llama", models::testing::kRevision, {file});
    Json entry = {{"id", "tiny"},
                  {"runtime", "llama.cpp-gguf"},
                  {"repo", "test/tiny-llama"},
                  {"revision", models::testing::kRevision},
                  {"files", {file.toJson()}},
                  {"license", "MIT"},
                  {"minimumMemoryBytes", 0},
                  {"notes", ""}};
    // dump() without an indent writes the JSON on a single line, which the ini format needs: a
    // line break would end the value. The caBundle line added below still falls under [Testing].
    std::string ini =
        "[Testing]\nbuiltInModels=" + Json({{"version", 1}, {"models", {entry}}}).dump() + "\n";
    if (!caFile.empty()) ini += "caBundle=" + caFile + "\n";
    fs::create_directories(tmp.path() + "/config/Quorvel");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // caller goes on to startApp().
    std::ofstream(tmp.path() + "/config/Quorvel/settings.ini") << ini;
    return manifest;
  }
  models::ModelStore store() { return models::ModelStore(tmp.path() + "/data/Ostrevo/Models"); }

  // What `quorvel models` says about the system model.
  std::string appleWord() {
    // Failures come back as text in parentheses instead of failing the test, so this can be polled
    // while an installation runs, and a comparison that fails shows what the command said.
    ProcessResult models = run({"models"});
    if (models.status != 0) return "(failed: " + models.err + ")";
    // With exceptions turned off, bad output parses to a discarded value, which is_object() then
    // turns away.
    Json object = Json::parse(models.out, nullptr, false);
    if (!object.is_object() || !object.contains("apple")) return "(unreadable: " + models.out + ")";
    object.erase("system");  // the agent method adds the local model's setup
    // Counted after "system" is taken out: "apple" and two other keys. A key added to the answer
    // of `models` fails here.
    EXPECT_EQ(object.size(), 3u) << models.out;
    return object["apple"].get<std::string>();
  }

  // A reply from the real server, through the page's bridge. The router asks
  // for 160 tokens, which on a machine busy with other work takes the
  // server longer than run() waits, so this waits longer itself.
  void expectAReply() {
    // The counter gives each run a log of its own, so an earlier reply cannot be read as this one.
    const std::string log = tmp.path() + "/reply-" + std::to_string(++replies) + ".log";
    pid_t pid = spawnProcess({kCommand, "reply", R"(["Be brief.", [{"role":"user","text":"Hi"}]])"},
                             env, log);
    int status = -1;
    // waitpid() with WNOHANG returns 0 while the command runs and its pid once it has ended, which
    // also reaps it. Only a command that ran out of time is left for endProcess().
    bool ended = pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 280s);
    if (!ended) endProcess(pid);
    // A fatal assertion in a helper returns from the helper alone; the calling test is marked
    // failed but goes on with its next line.
    ASSERT_TRUE(ended) << "no reply in time";
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::vector<std::string> lines = linesOf(output);
    ASSERT_FALSE(lines.empty());
    // Only the last line of the log is taken as the answer, a bare JSON string such as "Hello", so
    // lines printed before it do no harm.
    Json text = Json::parse(lines.back(), nullptr, false);
    ASSERT_TRUE(text.is_string()) << output;
    EXPECT_FALSE(text.get<std::string>().empty());
  }
  // Numbers the log files of both expectAReply() and the chooser test, so the names stay distinct
  // within a test.
  int replies = 0;

  // The window's title-less windows named pattern (a chooser, an alert).
  std::optional<std::string> windowNamed(const std::string& pattern) {
    std::optional<std::string> id;
    // The result of the wait is not needed: `id` stays empty when no window matched in time.
    // xdotool reads the pattern as a regular expression, so callers anchor it with ^ and $ to keep
    // out longer titles that contain it.
    pumpUntil(
        [&] {
          auto found = linesOf(xdotool({"search", "--onlyvisible", "--name", pattern}).out);
          if (!found.empty()) id = found.front();
          return id.has_value();
        },
        60s);
    return id;
  }
  // Types a path into the chooser and presses Return until it closes: a
  // Return that comes while the location field still completes can be taken
  // by the completion.
  void answerChooser(const std::string& chooser, const std::string& path) {
    // `type` below names no window and goes to whichever has the focus, so --sync waits until the
    // chooser really has it.
    xdotool({"windowfocus", "--sync", chooser});
    xdotool({"type", "--delay", "20", path});
    auto open = [&] {
      return !linesOf(xdotool({"search", "--onlyvisible", "--name", "^Choose a Model File$"}).out)
                  .empty();
    };
    // open() is asked again before each Return, so no further key is sent once the chooser is seen
    // to be closed. Three tries of ten seconds each bound the wait.
    for (int attempt = 0; attempt < 3 && open(); ++attempt) {
      press(chooser, {"Return"});
      pumpUntil([&] { return !open(); }, 10s);
    }
    EXPECT_FALSE(open()) << "the chooser stayed open";
  }
  // Takes both shapes of answer: `models` nests the setup under "system", while an answer without
  // that key is returned whole.
  Json setupOf(const ProcessResult& result) {
    Json answer = Json::parse(result.out, nullptr, false);
    return answer.is_object() && answer.contains("system") ? answer["system"] : answer;
  }
  // A conversation whose last message is theirs; `generate` writes mine.
  std::string conversation() {
    Json made = Json::parse(run({"new", R"(["Replies"])"}).out, nullptr, false);
    EXPECT_TRUE(made.is_object());
    const std::string id = made.value("id", "");
    // The parameters become an array of the id and one object: ["<id>",
    // {"side":"them","text":"Dinner tonight?"}].
    run({"add", Json::array({id, {{"side", "them"}, {"text", "Dinner tonight?"}}}).dump()});
    return id;
  }
  // A gnome-keyring on the application's bus, unlocked; ended in TearDown.
  void startKeyring() {
    std::ofstream(tmp.path() + "/keyring-password") << "test-password";
    std::vector<std::string> keyringEnv = env;
    // `exec` replaces the shell with the daemon, so the pid kept here is the daemon's own and
    // TearDown() ends the right process. The path goes in as $1, with "sh" filling $0, so it needs
    // no quoting inside the script.
    keyring = spawnProcess(
        {"/bin/sh", "-c",
         "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$1\"", "sh",
         tmp.path() + "/keyring-password"},
        keyringEnv, tmp.path() + "/keyring.log");
    // Starting the process is not enough: the secrets service can be reached only once its name
    // has an owner on the bus. gdbus prints (true,) from then on.
    ASSERT_TRUE(pumpUntil(
        [&] {
          return runProcess(
                     {"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                      "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
                     env)
                     .out.find("true") != std::string::npos;
        },
        30s));
  }
  void TearDown() override {
    // -1 means that no keyring was started. It must not be used as a pid, since kill() takes -1 to
    // mean every process it may signal.
    if (keyring > 0) endProcess(keyring);
    AppFixture::TearDown();
  }
  pid_t keyring = -1;

  std::optional<replies::testing::TinyModel> tiny;
};

TEST_F(RepliesAppTest, TheModelsFollowTheFilesAndTheRealServerAnswers) {
  // Nothing is fetched from this address: the test puts the file into the store itself.
  models::ModelManifest manifest = useTinyModel("https://127.0.0.1:9/tiny.gguf");
  startApp();
  EXPECT_EQ(appleWord(), "unavailable");
  ProcessResult refused = run({"reply", R"(["Be brief.", [{"role":"user","text":"Hi"}]])"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("The local model isn’t ready."), std::string::npos) << refused.err;

  // Installed as the installer leaves it: the entry directory and its record.
  models::ModelStore shared = store();
  // The application is already running while the entry is built. The record goes in last, so it
  // never names a file that is not there yet.
  shared.ensureLayout();
  fs::create_directories(shared.entryURL(manifest));
  fs::copy_file(tiny->path, shared.entryURL(manifest) / "tiny.gguf");
  shared.writeEntryRecord(manifest);
  // Asked straight after the change, with no restart and no wait: the answer has to follow the
  // store as it is now.
  EXPECT_EQ(appleWord(), "available");
  expectAReply();

  // The server has just answered with this model, yet availability must go by the store and not by
  // that earlier success.
  shared.discardEntry(manifest.entryName());
  EXPECT_EQ(appleWord(), "unavailable");
}

TEST_F(RepliesAppTest, GetLocalModelInstallsOverHttpsAndThenReplies) {
  models::testing::TestCertificates certs;
  models::testing::HttpsTestServer server(certs);
  fs::copy_file(tiny->path, server.root() / "tiny.gguf");
  // The test server has to exist first, because its url goes into the settings, along with the
  // certificate file that lets the application accept it.
  models::ModelManifest manifest = useTinyModel(server.url("/tiny.gguf"), certs.caFile().string());
  startApp();
  EXPECT_EQ(appleWord(), "unavailable");

  // The menu item's action, as the menu activates it; it asks first.
  const auto before = windows();
  // The arguments after the method are the action's name, its parameters (none) and the platform
  // data (none). A zero status says that the call was accepted, not that the action finished, so
  // the test looks for the new window next.
  ProcessResult activated =
      runProcess({"/usr/bin/gdbus", "call", "--session", "--dest", "com.ostrevo.quorvel.mac",
                  "--object-path", "/com/ostrevo/quorvel/mac", "--method",
                  "org.gtk.Actions.Activate", "get-local-model", "[]", "{}"},
                 env);
  ASSERT_EQ(activated.status, 0) << activated.err;
  auto ask = newWindow(before);
  ASSERT_TRUE(ask) << "no confirmation; app log in " << tmp.path();
  EXPECT_TRUE(server.requests("/tiny.gguf").empty()) << "fetched before the person agreed";
  press(*ask, {"Return"});  // Download
  // Each poll runs `quorvel models` afresh; the word changes only when the download has been
  // installed.
  ASSERT_TRUE(pumpUntil([&] { return appleWord() == "available"; }, 120s)) << appleWord();
  EXPECT_TRUE(store().installedEntry(manifest));
  // A single request also shows that the file was not fetched a second time.
  EXPECT_EQ(server.requests("/tiny.gguf").size(), 1u);
  expectAReply();
  screenshot("replies-local-model-installed.png");
}

TEST_F(RepliesAppTest, TheWriteButtonsSayWhyRepliesAreOffAndLeadToTheTab) {
  startApp();
  // The variable hides the method of the same name, even within its own initializer, so the call
  // needs `this->`.
  auto windows = this->windows();
  ASSERT_FALSE(windows.empty());
  // A new conversation, its message field focused. A key pressed while the
  // window is still taking the focus can be lost on a busy machine: pressed
  // again only while no conversation came of it.
  auto made = [&] {
    Json list = Json::parse(run({"list"}).out, nullptr, false);
    return list.is_array() && !list.empty();
  };
  for (int attempt = 0; attempt < 3 && !made(); ++attempt) {
    press(windows.front(), {"ctrl+n"});
    pumpUntil(made, 10s);
  }
  ASSERT_TRUE(made());
  // Drawn: a loaded machine may take longer than the default ten seconds.
  ASSERT_EQ(run({"frame", "[50000]"}).status, 0);
  // The sentence is taken from `models` and then awaited in `status`, so the test holds both to
  // the same reason without fixing its wording.
  const std::string reason = setupOf(run({"models"})).value("reason", "");
  ASSERT_FALSE(reason.empty());
  auto status = [&] { return Json::parse(run({"status"}).out, nullptr, false); };
  ASSERT_TRUE(pumpUntil([&] { return status().value("repliesOff", "") == reason; }, 30s))
      << status();
  EXPECT_EQ(status().value("tab", ""), "messages");
  screenshot("replies-off-composer.png");

  // From the message field the disabled buttons are skipped: the next stop
  // is the link to the Reply Models tab.
  press(windows.front(), {"Tab", "Return"});
  ASSERT_TRUE(pumpUntil([&] { return status().value("tab", "") == "models"; }, 30s)) << status();
  screenshot("replies-models-tab.png");
}

TEST_F(RepliesAppTest, AServerIAlreadyRunAnswersWithItsKeyFromTheKeyring) {
  // The keyring has to own its name on the bus before the application starts and stores a key
  // there.
  startKeyring();
  // The person's own llama-server, on an ephemeral loopback port with a key.
  models::LlamaServerConfiguration own;
  own.executable = QUORVEL_BUNDLE_DIR "/Helpers/llama-server";
  // A directory apart from the one the application uses under .local/state, and no sharing, so
  // this server stays separate from any the application starts.
  own.stateDirectory = tmp.path() + "/their-server";
  own.shareServers = false;
  own.contextSize = 2048;
  models::LlamaServerSupervisor theirs(own);
  models::LlamaServerEndpoint endpoint = theirs.endpoint(tiny->path);
  const std::string base = endpoint.baseURL + "/v1";

  startApp();
  Json before = setupOf(run({"models"}));
  // With nothing set up, the answer carries a reason and no "way"; after `useServer` below, "way"
  // becomes "server".
  EXPECT_FALSE(before.contains("way")) << before;
  EXPECT_TRUE(before.contains("reason")) << before;

  // Json::array keeps the outer brackets around the single argument: [{"baseURL":…,"apiKey":…}].
  // Plain braces would leave it unclear whether an array or an object is meant.
  ProcessResult listed =
      run({"serverModels", Json::array({{{"baseURL", base}, {"apiKey", endpoint.apiKey}}}).dump()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  Json ids = Json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(ids.is_array() && !ids.empty()) << listed.out;

  ProcessResult used = run(
      {"useServer",
       Json::array({{{"baseURL", base}, {"model", ids[0]}, {"apiKey", endpoint.apiKey}}}).dump()});
  ASSERT_EQ(used.status, 0) << used.err;
  Json setup = setupOf(run({"models"}));
  EXPECT_EQ(setup.value("way", ""), "server") << setup;
  EXPECT_EQ(appleWord(), "available");

  const std::string id = conversation();
  ProcessResult written = run({"generate", Json::array({id, "me"}).dump()});
  ASSERT_EQ(written.status, 0) << written.err;
  Json message = Json::parse(written.out, nullptr, false);
  ASSERT_TRUE(message.is_object()) << written.out;
  EXPECT_FALSE(message.value("text", "").empty());

  // A wrong key: the local model's failure text.
  ASSERT_EQ(
      run({"useServer",
           Json::array({{{"baseURL", base}, {"model", ids[0]}, {"apiKey", "not-the-key"}}}).dump()})
          .status,
      0);
  // `useServer` accepted the wrong key with status 0; the mistake shows only when a message is
  // generated and the server answers 401.
  ProcessResult refused = run({"generate", Json::array({id, "me"}).dump()});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("The local model couldn’t answer (HTTP 401)."), std::string::npos)
      << refused.err;

  // Plain http to another machine is refused by the window too.
  ProcessResult remote =
      run({"useServer", R"([{"baseURL": "http://gpu-box:8000/v1", "model": "m"}])"});
  EXPECT_NE(remote.status, 0);
  EXPECT_NE(remote.err.find("use https"), std::string::npos) << remote.err;

  // Both the working key and the refused one were handed to the application, and neither may turn
  // up in its settings or its log.
  for (const std::string file : {"/config/Quorvel/settings.ini", "/app.log"}) {
    std::ifstream in(tmp.path() + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(endpoint.apiKey), std::string::npos) << file;
    EXPECT_EQ(text.find("not-the-key"), std::string::npos) << file;
  }
  theirs.shutdown();
}

TEST_F(RepliesAppTest, TheModelFileChooserTakesAGoodFileAndSaysWhyAnotherWillNotDo) {
  startApp();
  const std::string renamed = tmp.path() + "/notes.gguf";
  // The name ends in .gguf and the content does not match it, so the refusal has to come from
  // reading the file.
  std::ofstream(renamed) << "a shopping list, not a model";

  // The same call the tab's "Choose Model File…" button makes, answered in the
  // real chooser as a person would: typing a path opens its location field,
  // then Return.
  auto choose = [&](const std::string& path) {
    const std::string log = tmp.path() + "/choose-" + std::to_string(++replies) + ".log";
    // Spawned rather than run, because the command does not end until the chooser is answered, and
    // that happens in the lines below.
    pid_t pid = spawnProcess({kCommand, "chooseModelFile"}, env, log);
    auto chooser = windowNamed("^Choose a Model File$");
    EXPECT_TRUE(chooser) << "no chooser; app log in " << tmp.path();
    if (chooser) answerChooser(*chooser, path);
    // If the command never ends, this stays -1. Its low seven bits are set, so WIFEXITED is false
    // and the caller gets -1, which neither passes for success nor for an exit code.
    int status = -1;
    bool ended = pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
    if (!ended) endProcess(pid);
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
  };
  auto [badStatus, bad] = choose(renamed);
  EXPECT_NE(badStatus, 0);
  EXPECT_NE(bad.find("That file isn’t a GGUF model."), std::string::npos) << bad;
  EXPECT_EQ(appleWord(), "unavailable");

  auto [goodStatus, good] = choose(tiny->path.string());
  ASSERT_EQ(goodStatus, 0) << good;
  Json setup = setupOf(run({"models"}));
  EXPECT_EQ(setup.value("way", ""), "file") << setup;
  EXPECT_EQ(setup.value("file", ""), tiny->path.string());
  // The two choices took numbers 1 and 2, so this reply is logged in reply-3.log.
  expectAReply();
}

TEST_F(RepliesAppTest, TheMenuChoosesAModelFileToo) {
  startApp();
  const auto before = windows();
  ProcessResult activated =
      runProcess({"/usr/bin/gdbus", "call", "--session", "--dest", "com.ostrevo.quorvel.mac",
                  "--object-path", "/com/ostrevo/quorvel/mac", "--method",
                  "org.gtk.Actions.Activate", "choose-model-file", "[]", "{}"},
                 env);
  ASSERT_EQ(activated.status, 0) << activated.err;
  auto chooser = windowNamed("^Choose a Model File$");
  ASSERT_TRUE(chooser) << "no chooser; app log in " << tmp.path();
  answerChooser(*chooser, tiny->path.string());
  // Checked, kept, and told in an alert.
  ASSERT_TRUE(pumpUntil([&] { return setupOf(run({"models"})).value("way", "") == "file"; }, 120s))
      << setupOf(run({"models"}));
  EXPECT_EQ(appleWord(), "available");
  // The chooser is missing from `before` too, but answerChooser() has waited for it to close, so
  // the new window should be the alert.
  EXPECT_TRUE(newWindow(before)) << "no alert after the choice";
  screenshot("replies-menu-model-file.png");
}

TEST_F(RepliesAppTest, InstallModelTellsProgressAndOfflineLeavesNothing) {
  models::testing::TestCertificates certs;
  models::testing::HttpsTestServer server(certs);
  fs::copy_file(tiny->path, server.root() / "tiny.gguf");
  models::ModelManifest manifest =
      useTinyModel(server.url("/tiny.gguf?rate=4000000"), certs.caFile().string());
  startApp();
  ProcessResult installed = run({"installModel", R"(["tiny"])"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  // Progress is read from the error stream and the final setup from standard output, so a script
  // can parse the answer without the progress in it.
  EXPECT_NE(installed.err.find("tiny: "), std::string::npos) << installed.err;
  EXPECT_NE(installed.err.find("downloaded and verified."), std::string::npos) << installed.err;
  EXPECT_EQ(setupOf(installed).value("way", ""), "download") << installed.out;
  EXPECT_TRUE(store().installedEntry(manifest));

  ProcessResult unknown = run({"installModel", R"(["no-such-model"])"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("There is no built-in model “no-such-model”."), std::string::npos)
      << unknown.err;
}

TEST_F(RepliesAppTest, OfflineTheDownloadSaysSoAndLeavesNoFile) {
  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() lets the kernel pick a free one. getsockname() reads back
  // which it was, and closing the socket, which never listened, leaves connections to that port
  // refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Goes in as the size of the buffer and comes back as the size of the address.
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  // The port is stored in network byte order. Without ntohs(), port 8080 (0x1F90) would read as
  // 36895 (0x901F) on a little-endian machine.
  models::ModelManifest manifest =
      useTinyModel("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/tiny.gguf");
  startApp();
  ProcessResult offline = run({"installModel", "[]"});
  EXPECT_NE(offline.status, 0);
  EXPECT_NE(offline.err.find("No connection to the model host."), std::string::npos) << offline.err;
  EXPECT_FALSE(fs::exists(store().partialURL(manifest)));
  std::error_code ec;
  // The error_code forms do not throw if the directory is missing or a file vanishes during the
  // walk: a failed start gives the end iterator and the loop is skipped. Files directly in .locks
  // are exempt, as they may be empty.
  for (auto it = fs::recursive_directory_iterator(tmp.path() + "/data/Ostrevo", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && it->file_size(ec) == 0 &&
        it->path().parent_path().filename() != ".locks")
      ADD_FAILURE() << it->path() << " is left empty";
}

// Logging out ends the application with SIGTERM: the llama-server it started
// goes with it, and so does the record that names that server.
TEST_F(RepliesAppTest, SigtermStopsTheServerTheApplicationStarted) {
  models::ModelManifest manifest = useTinyModel("https://127.0.0.1:9/tiny.gguf");
  models::ModelStore shared = store();
  shared.ensureLayout();
  fs::create_directories(shared.entryURL(manifest));
  fs::copy_file(tiny->path, shared.entryURL(manifest) / "tiny.gguf");
  shared.writeEntryRecord(manifest);
  startApp();
  // The reply makes the application start its server, so there is a record to read afterwards.
  expectAReply();
  const fs::path state = tmp.path() + "/.local/state/Ostrevo/llama-server";
  // Read before the signal, because the server's pid is still needed once the file is gone.
  auto record = models::LlamaServerRecord::read(state);
  ASSERT_TRUE(record) << "no server record in " << state;
  EXPECT_EQ(record->ownerPID, app);
  // Signal 0 delivers nothing; it only tells whether the process exists.
  ASSERT_EQ(::kill(record->pid, 0), 0) << "the server is not running";

  ::kill(app, SIGTERM);
  int status = 0;
  ASSERT_TRUE(pumpUntil([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 60s));
  // waitpid() has reaped the process, so its pid may be given to another and must not be used
  // again.
  app = -1;
  // The application has to handle the signal and exit with 0. Killed outright by SIGTERM, it would
  // leave wait status 15 and WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(fs::exists(state / "llama-server.json")) << "the record names a server that is gone";
  // The server is the application's child, not this test's, so waitpid() cannot be used. Even
  // after it has exited, kill() succeeds until its parent reaps it, hence the polling.
  EXPECT_TRUE(pumpUntil([&] { return ::kill(record->pid, 0) != 0; }, 30s))
      << "the server outlived the application";
}

}  // namespace
}  // namespace quorvel::e2e
