#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "replies/AppleModel.h"
#include "tests/replies/SystemModelFixture.h"
#include "tests/replies/TinyModel.h"

namespace quorvel::replies {
namespace {

using namespace testing;
using core::Json;
using ostrevo::models::testing::makeModel;
using ostrevo::models::testing::Model;
using ostrevo::models::testing::writeFile;

void writeProgram(const fs::path& path) {
  writeFile(path, "#!/bin/sh\nexit 1\n");
  ::chmod(path.c_str(), 0755);
}

// Only the exact role "user" stays a user message: "model", "User" and a missing role all become
// "assistant". A missing text becomes an empty string instead of dropping the turn, so the seven
// turns plus the instructions give eight messages.
TEST(AppleModelRequest, TheTranscriptBecomesChatMessages) {
  Turns turns = {{{"role", "user"}, {"text", "one"}},    {{"role", "assistant"}, {"text", "two"}},
                 {{"role", "model"}, {"text", "three"}}, {{"text", "four"}},
                 {{"role", "User"}, {"text", "five"}},   {{"role", "user"}},
                 {{"role", "user"}, {"text", "last"}}};
  Json body = AppleModel::requestBody("Be brief.", turns, 160);
  Json expected = Json::array({{{"role", "system"}, {"content", "Be brief."}},
                               {{"role", "user"}, {"content", "one"}},
                               {{"role", "assistant"}, {"content", "two"}},
                               {{"role", "assistant"}, {"content", "three"}},
                               {{"role", "assistant"}, {"content", "four"}},
                               {{"role", "assistant"}, {"content", "five"}},
                               {{"role", "user"}, {"content", ""}},
                               {{"role", "user"}, {"content", "last"}}});
  EXPECT_EQ(body.at("messages"), expected);
  EXPECT_EQ(body.at("temperature"), 0.7);
  EXPECT_EQ(body.at("max_tokens"), 160);
  EXPECT_EQ(body.at("stream"), false);

  Json single = AppleModel::requestBody("x", {{{"role", "user"}, {"text", ""}}}, 20);
  EXPECT_EQ(single.at("messages").size(), 2u);  // instructions, then the (empty) prompt
  EXPECT_EQ(single.at("max_tokens"), 20);
}

class AppleModelAvailability : public SystemModelFixture {
 protected:
  // Member initialisers run before this body, so big and small already hold their manifests here.
  // The last argument is the memory an entry asks for: 32 GiB for big, and 0 for small, so that
  // small fits every machine.
  AppleModelAvailability() {
    useModels(
        {catalogEntry("big", big.manifest, 32ull << 30), catalogEntry("small", small.manifest, 0)});
  }
  Model big = makeModel("test/big", {{"big.gguf", "big weights"}});
  Model small = makeModel("test/small", {{"small.gguf", "small weights"}});
};

// One model object lives through the whole test, so each changed answer shows that files and
// settings are looked at on every call and not kept from construction. The steps build on each
// other and cannot be reordered.
TEST_F(AppleModelAvailability, FollowsTheProgramTheFilesAndTheSettings) {
  auto model = makeApple();
  EXPECT_EQ(model->availability(), "unavailable");
  EXPECT_EQ(model->environment().recommended().id, "small");  // 8 GiB here

  ostrevo::models::testing::install(store(), big);  // installed, but no program yet
  EXPECT_EQ(model->availability(), "unavailable");

  writeProgram(tmp / "bundle" / "Helpers" / "llama-server");
  EXPECT_EQ(model->availability(), "available");  // any installed built-in model serves
  // The recommended model is small, but it is not installed yet, so the installed big one is used.
  // Once both are there, the recommended one wins.
  EXPECT_EQ(model->environment().model(), store().entryURL(big.manifest) / "big.gguf");

  ostrevo::models::testing::install(store(), small);
  EXPECT_EQ(model->environment().model(), store().entryURL(small.manifest) / "small.gguf");

  // A file named in the settings goes before any installed model. If that file does not exist, the
  // choice falls back to the installed recommendation and does not fail.
  writeFile(tmp / "own.gguf", "mine");
  settings.setString("localModelFile", (tmp / "own.gguf").string());
  EXPECT_EQ(model->environment().model(), tmp / "own.gguf");
  settings.setString("localModelFile", (tmp / "missing.gguf").string());
  EXPECT_EQ(model->environment().model(), store().entryURL(small.manifest) / "small.gguf");

  // The switch outranks everything else: the program and a model are still present, yet the answer
  // is "off" and not "unavailable".
  settings.setBoolean("localReplies", false);
  EXPECT_EQ(model->availability(), "off");
  settings.setBoolean("localReplies", true);
  EXPECT_EQ(model->availability(), "available");

  // localModelFile still names the missing file, so with both entries gone no source of a model is
  // left, although the program remains.
  store().discardEntry(small.manifest.entryName());
  store().discardEntry(big.manifest.entryName());
  EXPECT_EQ(model->availability(), "unavailable");
}

// No model is installed here; a held lock on the entry of the recommended model is what turns
// "unavailable" into "downloading". The inner block releases the lock, and the answer must go back
// at once.
TEST_F(AppleModelAvailability, DownloadingWhileAnInstallerHoldsTheEntryLock) {
  writeProgram(tmp / "bundle" / "Helpers" / "llama-server");
  auto model = makeApple();
  {
    HeldLock held(store().lockURL(small.manifest.entryName()));
    EXPECT_EQ(model->availability(), "downloading");
  }
  EXPECT_EQ(model->availability(), "unavailable");
  // Looking never creates the store.
  EXPECT_FALSE(fs::exists(tmp / "store" / ".partial"));
}

TEST_F(AppleModelAvailability, TheProgramIsLookedForInTheBundleThenOnPathThenInTheSettings) {
  const fs::path bundled = tmp / "bundle" / "Helpers" / "llama-server";
  const fs::path onPath = tmp / "bin" / "llama-server";
  const fs::path configured = tmp / "own" / "server";
  writeProgram(onPath);
  writeProgram(configured);
  writeFile(tmp / "not-executable", "x");

  // One row of the lookup: what each of the three places offers, and the path server() must
  // return. The rows take away one place after another, from bundle to search path to setting. The
  // fourth names a file without execute permission, which must not be accepted.
  struct Case {
    bool inBundle;
    std::string searchPath;
    std::optional<std::string> setting;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {true, (tmp / "bin").string(), configured.string(), bundled},
      {false, "/nowhere:" + (tmp / "bin").string(), configured.string(), onPath},
      {false, "bin:relative", configured.string(), configured},
      {false, "", (tmp / "not-executable").string(), std::nullopt},
      {false, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Rows share one directory and one settings object, so both are reset each time. Without this
    // the program written for the first row would still win in the second, where the search path
    // is expected to answer.
    fs::remove(bundled);
    if (c.inBundle) writeProgram(bundled);
    if (c.setting)
      settings.setString("llamaServer", *c.setting);
    else
      settings.remove("llamaServer");
    // The search path is replaced in this row's own environment value, so the PATH of the machine
    // running the test has no say in the result.
    SystemModelEnvironment e = environment();
    e.searchPath = c.searchPath;
    EXPECT_EQ(e.server(), c.found) << c.searchPath;
  }
}

// The minimum is inclusive: with big asking for 32 GiB (32 << 30 = 34359738368 bytes), exactly
// that much memory recommends it and one byte less gives small. A memory size of 0 still gets a
// recommendation, because small asks for 0.
TEST_F(AppleModelAvailability, TheRecommendationFollowsMemory) {
  for (auto [bytes, id] : std::vector<std::pair<std::uint64_t, std::string>>{
           {32ull << 30, "big"}, {(32ull << 30) - 1, "small"}, {0, "small"}}) {
    memory = bytes;
    EXPECT_EQ(environment().recommended().id, id) << bytes;
  }
  // Without the test list, the built-in one.
  settings.remove(SystemModelEnvironment::kTestBuiltInModels,
                  SystemModelEnvironment::kTestingGroup);
  // Two sizes well apart are tried against the built-in list, so this pins which model each gets
  // but not where the boundary between them lies.
  memory = 16ull << 30;
  EXPECT_EQ(environment().recommended().id, "gemma-4-e4b");
  memory = 64ull << 30;
  EXPECT_EQ(environment().recommended().id, "gemma-4-26b-a4b");
}

TEST_F(AppleModelAvailability, RepliesNeedAPromptAndAModel) {
  auto model = makeApple();
  const std::vector<Turns> noPrompt = {
      {}, {{}}, {{{"role", "assistant"}, {"text", "x"}}}, {{{"role", "user"}}}};
  for (const auto& turns : noPrompt) {
    ModelOutcome outcome;
    model->generate("x", turns, 160, into(outcome));
    ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, "The local model isn’t ready.");
  }
  ModelOutcome nothingThere;
  model->generate("x", {{{"role", "user"}, {"text", "Hi"}}}, 160, into(nothingThere));
  ASSERT_TRUE(pumpUntil([&] { return nothingThere.done; }));
  EXPECT_EQ(nothingThere.error, "The local model isn’t ready.");

  // Everything there, but turned off.
  ostrevo::models::testing::install(store(), small);
  writeProgram(tmp / "bundle" / "Helpers" / "llama-server");
  settings.setBoolean("localReplies", false);
  ModelOutcome off;
  model->generate("x", {{{"role", "user"}, {"text", "Hi"}}}, 160, into(off));
  ASSERT_TRUE(pumpUntil([&] { return off.done; }));
  EXPECT_EQ(off.error, "The local model isn’t ready.");
  EXPECT_FALSE(model->supervisor()) << "a server was started for a request that cannot run";
}

// --- against a scripted server -----------------------------------------------

class AppleModelFakeServer : public SystemModelFixture {
 protected:
  // The setting is the last place looked in, after the bundle and the search path, so this script
  // is used only while neither of those holds a llama-server.
  AppleModelFakeServer() {
    settings.setString("llamaServer", QUORVEL_SOURCE_DIR "/tests/replies/fake_chat_server.py");
  }
  // The script as the model file; the replies it records.
  void script(const Json& replies) {
    // The server is handed the script the way it would be handed a model: localModelFile goes
    // before installed models, so no entry has to be installed. The requests it receives end up
    // beside it, in script.json.requests.
    writeFile(tmp / "script.json", Json({{"replies", replies}}).dump());
    settings.setString("localModelFile", (tmp / "script.json").string());
  }
  // One JSON document per line, in the order received. If the file does not exist the stream fails
  // to open and the list is empty, so a count of 0 also covers a server that was never asked.
  std::vector<Json> requests() {
    std::vector<Json> list;
    std::ifstream in(tmp / "script.json.requests");
    for (std::string line; std::getline(in, line);) list.push_back(Json::parse(line));
    return list;
  }
  ModelOutcome ask(AppleModel& model) {
    ModelOutcome outcome;
    model.generate("Be brief.",
                   {{{"role", "user"}, {"text", "Hi"}},
                    {{"role", "assistant"}, {"text", "Hello"}},
                    {{"role", "user"}, {"text", "How are you?"}}},
                   160, into(outcome));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method has
    // to return the outcome.
    EXPECT_TRUE(pumpUntil([&] { return outcome.done; }));
    return outcome;
  }
};

// The first scripted reply is a refusal, marked by the finish reason "content_filter", and the
// second is an answer. The caller sees only the answer, and the retry must repeat the same body,
// with no change to the messages or the temperature.
TEST_F(AppleModelFakeServer, ARefusalIsAskedOnceMore) {
  script(Json::array(
      {{{"finish_reason", "content_filter"}, {"content", ""}}, {{"content", "Fine, thanks."}}}));
  auto model = makeApple();
  ModelOutcome outcome = ask(*model);
  EXPECT_EQ(outcome.text, "Fine, thanks.");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0].at("messages").back(), Json({{"role", "user"}, {"content", "How are you?"}}));
  EXPECT_EQ(sent[0].at("temperature"), 0.7);
  EXPECT_EQ(sent[0].at("max_tokens"), 160);
  // Checked before it is dereferenced, since the supervisor is absent until a request has needed a
  // server. The count of 0 in flight shows that the retry gave back whatever it had taken.
  ASSERT_TRUE(model->supervisor());
  EXPECT_EQ(model->supervisor()->inFlight(), 0);
}

TEST_F(AppleModelFakeServer, FailuresReachThePageAsSentences) {
  struct Case {
    Json replies;
    std::string error;
    size_t requests;
  };
  // Only a refusal is asked again, so the first row expects two requests and the others one. A
  // script with a single reply gives that reply to each request, which is why the retry is refused
  // as well. The unreadable answers cover text that is not JSON, an empty choices list and a
  // content that is not a string.
  const std::vector<Case> cases = {
      {Json::array({{{"finish_reason", "content_filter"}}}), "The local model declined to answer.",
       2},
      {Json::array({{{"status", 500}, {"raw", "{}"}}}),
       "The local model couldn’t answer (HTTP 500).", 1},
      {Json::array({{{"raw", "not json"}}}), "The local model’s answer couldn’t be read.", 1},
      {Json::array({{{"raw", R"({"choices": []})"}}}), "The local model’s answer couldn’t be read.",
       1},
      {Json::array({{{"raw", R"({"choices": [{"message": {"content": 5}}]})"}}}),
       "The local model’s answer couldn’t be read.", 1},
  };
  for (const auto& c : cases) {
    // Removed so that the count below covers this row's requests alone.
    fs::remove(tmp / "script.json.requests");
    script(c.replies);
    auto model = makeApple();  // a fresh server reads the new script
    ModelOutcome outcome = ask(*model);
    EXPECT_EQ(outcome.error, c.error) << c.replies;
    EXPECT_FALSE(outcome.text);
    EXPECT_EQ(requests().size(), c.requests) << c.replies;
    EXPECT_EQ(model->supervisor()->inFlight(), 0);
  }
}

TEST_F(AppleModelFakeServer, AServerThatCannotStartPassesItsErrorOn) {
  writeProgram(tmp / "failing-server");
  settings.setString("llamaServer", (tmp / "failing-server").string());
  script(Json::array({{{"content", "unused"}}}));
  auto model = makeApple();
  ModelOutcome outcome = ask(*model);
  // rfind from position 0 compared with 0 is a prefix test, which leaves room for further detail
  // after the sentence. The count of requests in flight must return to 0 even though no server
  // ever ran.
  EXPECT_EQ(outcome.error.rfind("The local model server stopped (status 1).", 0), 0u)
      << outcome.error;
  EXPECT_EQ(model->supervisor()->inFlight(), 0);
}

TEST_F(AppleModelFakeServer, RepliesInFlightTogetherEachGetTheirOwnAnswer) {
  script(Json::array({{{"content", "same"}}}));
  auto model = makeApple();
  // Sized up front, because the callbacks write into the elements and a growing vector would move
  // them. The three requests all start before the loop is pumped, and the three recorded requests
  // show that equal ones are not merged.
  std::vector<ModelOutcome> outcomes(3);
  for (auto& outcome : outcomes)
    model->generate("x", {{{"role", "user"}, {"text", "Hi"}}}, 20, into(outcome));
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done; });
  }));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.text, "same") << outcome.error;
  EXPECT_EQ(requests().size(), 3u);
}

// --- against the real llama-server --------------------------------------------

class AppleModelRealServer : public SystemModelFixture {
 protected:
  // This work is in SetUp because GTEST_SKIP and ASSERT_TRUE return from the function they stand
  // in, and gtest then leaves out the test body. In a constructor they could not be used.
  void SetUp() override {
    if (!fs::exists(kServer)) GTEST_SKIP() << "no llama-server in the bundle: run scripts/setup";
    tiny = tinyModel();
    ASSERT_TRUE(tiny) << "the tiny model could not be written";
    // The size and digest come from the file just written, so the manifest matches it. Nothing
    // needs to be fetched from the URL, because installTiny() copies the file into the store.
    ostrevo::models::ModelFile file("tiny.gguf", tiny->bytes, tiny->sha256,
                                    "https://127.0.0.1:9/tiny.gguf");
    manifest =
        ostrevo::models::ModelManifest("test/tiny", ostrevo::models::testing::kRevision, {file});
    useModels({catalogEntry("tiny", manifest, 0)});
    settings.setString("llamaServer", kServer);
  }
  // Follows the order of install() in StoreFixture.h: layout, then files, then the entry record.
  // The file is copied on disk because a Model would need its whole content in memory. copy_file
  // fails if the target exists, so this can run only once per test.
  void installTiny() {
    auto shared = store();
    shared.ensureLayout();
    fs::create_directories(shared.entryURL(manifest));
    fs::copy_file(tiny->path, shared.entryURL(manifest) / "tiny.gguf");
    shared.writeEntryRecord(manifest);
  }

  const std::string kServer = QUORVEL_BUNDLE_DIR "/Helpers/llama-server";
  std::optional<TinyModel> tiny;
  ostrevo::models::ModelManifest manifest;
};

TEST_F(AppleModelRealServer, AnInstalledModelAnswersWithText) {
  auto model = makeApple();
  EXPECT_EQ(model->availability(), "unavailable");
  installTiny();
  EXPECT_EQ(model->availability(), "available");

  std::vector<ModelOutcome> outcomes(2);
  for (auto& outcome : outcomes)
    model->generate("Be brief.", {{{"role", "user"}, {"text", "Hi"}}}, 20, into(outcome));
  // Both requests overlap on one server. The limit of two minutes leaves the real program time to
  // start and load the model.
  ASSERT_TRUE(
      pumpUntil([&] { return outcomes[0].done && outcomes[1].done; }, std::chrono::seconds(120)));
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.text) << outcome.error;
    EXPECT_FALSE(outcome.text->empty());
  }
  // The server still has an endpoint after the last reply, and its model path shows that the
  // installed entry was the one served.
  auto endpoint = model->supervisor()->currentEndpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->model, store().entryURL(manifest) / "tiny.gguf");
  EXPECT_EQ(model->supervisor()->inFlight(), 0);
}

}  // namespace
}  // namespace quorvel::replies
