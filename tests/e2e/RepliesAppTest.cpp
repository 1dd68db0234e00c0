// Replies through the real application: the real llama-server in the bundle,
// a tiny model in the temporary home's shared store, the page's agent methods
// driven by the `quorvel` command.
#include <gtest/gtest.h>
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

class RepliesAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(fs::exists(QUORVEL_BUNDLE_DIR "/Helpers/llama-server"))
        << "the bundle has no llama-server: run scripts/setup";
    tiny = replies::testing::tinyModel();
    ASSERT_TRUE(tiny) << "the tiny model could not be written";
  }

  // The tiny model as the only built-in model, downloaded from url.
  models::ModelManifest useTinyModel(const std::string& url, const std::string& caFile = "") {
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
    std::string ini =
        "[Testing]\nbuiltInModels=" + Json({{"version", 1}, {"models", {entry}}}).dump() + "\n";
    if (!caFile.empty()) ini += "caBundle=" + caFile + "\n";
    fs::create_directories(tmp.path() + "/config/Quorvel");
    std::ofstream(tmp.path() + "/config/Quorvel/settings.ini") << ini;
    return manifest;
  }
  models::ModelStore store() { return models::ModelStore(tmp.path() + "/data/Ostrevo/Models"); }

  // What `quorvel models` says about the system model.
  std::string appleWord() {
    ProcessResult models = run({"models"});
    if (models.status != 0) return "(failed: " + models.err + ")";
    Json object = Json::parse(models.out, nullptr, false);
    if (!object.is_object() || !object.contains("apple")) return "(unreadable: " + models.out + ")";
    EXPECT_EQ(object.size(), 3u) << models.out;
    return object["apple"].get<std::string>();
  }

  // A reply from the real server, through the page's bridge. The router asks
  // for 160 tokens, which on a machine busy with other work takes the
  // server longer than run() waits, so this waits longer itself.
  void expectAReply() {
    const std::string log = tmp.path() + "/reply-" + std::to_string(++replies) + ".log";
    pid_t pid = spawnProcess({kCommand, "reply", R"(["Be brief.", [{"role":"user","text":"Hi"}]])"},
                             env, log);
    int status = -1;
    bool ended = pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 280s);
    if (!ended) endProcess(pid);
    ASSERT_TRUE(ended) << "no reply in time";
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::vector<std::string> lines = linesOf(output);
    ASSERT_FALSE(lines.empty());
    Json text = Json::parse(lines.back(), nullptr, false);
    ASSERT_TRUE(text.is_string()) << output;
    EXPECT_FALSE(text.get<std::string>().empty());
  }
  int replies = 0;

  std::optional<replies::testing::TinyModel> tiny;
};

TEST_F(RepliesAppTest, TheModelsFollowTheFilesAndTheRealServerAnswers) {
  models::ModelManifest manifest = useTinyModel("https://127.0.0.1:9/tiny.gguf");
  startApp();
  EXPECT_EQ(appleWord(), "unavailable");
  ProcessResult refused = run({"reply", R"(["Be brief.", [{"role":"user","text":"Hi"}]])"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Apple Intelligence isn’t ready."), std::string::npos) << refused.err;

  // Installed as the installer leaves it: the entry directory and its record.
  models::ModelStore shared = store();
  shared.ensureLayout();
  fs::create_directories(shared.entryURL(manifest));
  fs::copy_file(tiny->path, shared.entryURL(manifest) / "tiny.gguf");
  shared.writeEntryRecord(manifest);
  EXPECT_EQ(appleWord(), "available");
  expectAReply();

  shared.discardEntry(manifest.entryName());
  EXPECT_EQ(appleWord(), "unavailable");
}

TEST_F(RepliesAppTest, GetLocalModelInstallsOverHttpsAndThenReplies) {
  models::testing::TestCertificates certs;
  models::testing::HttpsTestServer server(certs);
  fs::copy_file(tiny->path, server.root() / "tiny.gguf");
  models::ModelManifest manifest = useTinyModel(server.url("/tiny.gguf"), certs.caFile().string());
  startApp();
  EXPECT_EQ(appleWord(), "unavailable");

  // The menu item's action, as the menu activates it.
  ProcessResult activated =
      runProcess({"/usr/bin/gdbus", "call", "--session", "--dest", "com.ostrevo.quorvel.mac",
                  "--object-path", "/com/ostrevo/quorvel/mac", "--method",
                  "org.gtk.Actions.Activate", "get-local-model", "[]", "{}"},
                 env);
  ASSERT_EQ(activated.status, 0) << activated.err;
  ASSERT_TRUE(pumpUntil([&] { return appleWord() == "available"; }, 120s)) << appleWord();
  EXPECT_TRUE(store().installedEntry(manifest));
  EXPECT_EQ(server.requests("/tiny.gguf").size(), 1u);
  expectAReply();
  screenshot("replies-local-model-installed.png");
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
  expectAReply();
  const fs::path state = tmp.path() + "/.local/state/Ostrevo/llama-server";
  auto record = models::LlamaServerRecord::read(state);
  ASSERT_TRUE(record) << "no server record in " << state;
  EXPECT_EQ(record->ownerPID, app);
  ASSERT_EQ(::kill(record->pid, 0), 0) << "the server is not running";

  ::kill(app, SIGTERM);
  int status = 0;
  ASSERT_TRUE(pumpUntil([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 60s));
  app = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(fs::exists(state / "llama-server.json")) << "the record names a server that is gone";
  EXPECT_TRUE(pumpUntil([&] { return ::kill(record->pid, 0) != 0; }, 30s))
      << "the server outlived the application";
}

}  // namespace
}  // namespace quorvel::e2e
