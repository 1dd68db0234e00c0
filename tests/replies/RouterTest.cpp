/*
 * Sends page messages through an AiHandler and checks which model is chosen, what the page is told
 * and which requests are refused. A new handler is built for every message, so whatever lasts
 * between messages lives in the fixture's Gemma controller, held system model and settings file.
 * Requests that are malformed are answered inside the call, while accepted generations run from a
 * main-loop task; tests therefore choose between send, which returns at once, and sendAndWait,
 * which pumps until the answer is in. The last test exercises the settings file on its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "replies/AiHandler.h"
#include "replies/LocalModel.h"
#include "tests/models/StoreFixture.h"
#include "tests/replies/ReplyTestSupport.h"

namespace quorvel::replies {
namespace {

using namespace testing;
using ostrevo::models::testing::makeModel;
using ostrevo::models::testing::Model;
using ostrevo::models::testing::TempDir;
using State = GemmaModel::State;
using core::Json;

// Member order matters: settings takes its path from tmp, so tmp has to be declared, and thus
// built, before it.
class RouterTest : public ::testing::Test {
 protected:
  // Idle delay and memory monitor keep the defaults of Options, as no test here depends on them.
  RouterTest() {
    Gemma::Options options;
    options.storeRoot = tmp / "store";
    options.manifest = model.manifest;
    options.runtime = runtime;
    gemma = std::make_unique<Gemma>(std::move(options));
  }

  // Hands out plain pointers into the fixture, which must therefore outlive any task the handler
  // starts.
  LocalModel::Sources sources() { return {gemma.get(), &system, &settings}; }
  AiHandler handler() { return AiHandler(sources(), std::nullopt); }

  // The handler is a temporary and is gone when this returns, so a later answer can't rely on it.
  // The Answer is shared with the reply callback and stays valid however late that runs.
  std::shared_ptr<Answer> send(Json message) {
    auto answer = std::make_shared<Answer>();
    handler()(message, recordingReply(answer));
    return answer;
  }
  std::shared_ptr<Answer> sendAndWait(Json message) {
    auto answer = send(std::move(message));
    // EXPECT and not ASSERT, because a fatal assertion can't return from a function with a result.
    // After a timeout the caller gets an Answer with answered still false.
    EXPECT_TRUE(pumpUntil([&] { return answer->answered; }));
    return answer;
  }
  // No name removes the key, which is how a test gets the state before any choice was stored.
  void prefer(const std::optional<std::string>& name) {
    if (name)
      settings.setString("replyModel", *name);
    else
      settings.remove("replyModel");
  }

  TempDir tmp;
  Model model = makeModel("test/gemma", {{"model.litertlm", "weights"}});
  std::shared_ptr<TestRuntime> runtime = std::make_shared<TestRuntime>();
  std::unique_ptr<Gemma> gemma;
  HeldSystemModel system;
  core::Settings settings{(tmp / "config" / "settings.ini").string()};
};

// Leaving out only and passing a JSON null give different messages: the first has no such member,
// the second has one holding null.
Json generateMessage(Json turns, std::optional<Json> only = std::nullopt) {
  Json message = {{"type", "ai"},
                  {"action", "generate"},
                  {"instructions", "Be brief."},
                  {"turns", std::move(turns)}};
  if (only) message["only"] = *only;
  return message;
}

const Json kHelloTurns = Json::array({{{"role", "user"}, {"text", "Hi"}}});

// Gemma is chosen only when it is ready, and then unless another preference is stored and the
// system model is available. So ready with "apple" and "off" still gives gemma. When Gemma isn't
// ready the choice is apple, and an available system model settles the availability; otherwise a
// waiting, downloading or installing Gemma reads "downloading", an absent, paused or failed one
// "downloadable", and an unsupported one passes on the system's own word.
TEST_F(RouterTest, TheChoiceTable) {
  struct Case {
    State gemma;
    std::optional<std::string> preference;
    std::string system;
    std::string choice;
    std::string availability;
  };
  const std::vector<Case> cases = {
      {State::ready(), std::nullopt, "available", "gemma", "available"},
      {State::ready(), "gemma", "available", "gemma", "available"},
      {State::ready(), "apple", "available", "apple", "available"},
      {State::ready(), "apple", "off", "gemma", "available"},
      {State::ready(), "apple", "unavailable", "gemma", "available"},
      {State::ready(), "Gemma", "available", "apple", "available"},  // unknown counts as apple
      {State::unsupported(), std::nullopt, "off", "apple", "off"},
      {State::unsupported(), "gemma", "downloading", "apple", "downloading"},
      {State::unsupported(), "gemma", "unavailable", "apple", "unavailable"},
      {State::unsupported(), "gemma", "available", "apple", "available"},
      {State::absent(), "gemma", "off", "apple", "downloadable"},
      {State::paused(0.3), "gemma", "unavailable", "apple", "downloadable"},
      {State::failed("no"), "gemma", "unavailable", "apple", "downloadable"},
      {State::waiting(0), "gemma", "off", "apple", "downloading"},
      {State::downloading(0.5), "gemma", "unavailable", "apple", "downloading"},
      {State::installing(), "gemma", "unavailable", "apple", "downloading"},
      {State::downloading(0.5), "gemma", "available", "apple", "available"},
  };
  // All three inputs are set on each round, so no row depends on the one before it.
  for (const auto& c : cases) {
    gemma->setState(c.gemma);
    prefer(c.preference);
    system.word = c.system;
    SCOPED_TRACE(std::string(c.gemma.word()) + " / " + c.preference.value_or("(none)") + " / " +
                 c.system);
    // The choice is asked for directly and then through the message, and both must agree.
    EXPECT_EQ(LocalModel::usesGemma(sources()), c.choice == "gemma");
    auto models = sendAndWait({{"type", "ai"}, {"action", "models"}});
    EXPECT_EQ(models->value->at("choice"), c.choice);
    // The system model's word is reported unchanged even when Gemma is the one chosen.
    EXPECT_EQ(models->value->at("apple"), c.system);
    auto availability = sendAndWait({{"type", "ai"}, {"action", "availability"}});
    EXPECT_EQ(availability->value, Json(c.availability));
  }
}

// Optional members follow the state: progress for paused, waiting, installing and downloading,
// error for failed, rate for downloading. Installing carries no number of its own and reports 1.0.
// Comparing whole objects makes an extra member fail as well as a missing one.
TEST_F(RouterTest, TheModelsObjectHasExactlyItsMembers) {
  struct Case {
    State state;
    Json gemma;
  };
  const std::int64_t bytes = model.manifest.totalBytes();
  const std::vector<Case> cases = {
      {State::unsupported(), {{"bytes", bytes}, {"state", "unsupported"}}},
      {State::ready(), {{"bytes", bytes}, {"state", "ready"}}},
      {State::paused(0.25), {{"bytes", bytes}, {"state", "paused"}, {"progress", 0.25}}},
      {State::waiting(0.5), {{"bytes", bytes}, {"state", "waiting"}, {"progress", 0.5}}},
      {State::installing(), {{"bytes", bytes}, {"state", "installing"}, {"progress", 1.0}}},
      {State::failed("It broke."), {{"bytes", bytes}, {"state", "failed"}, {"error", "It broke."}}},
      {State::downloading(0.75),
       {{"bytes", bytes}, {"state", "downloading"}, {"progress", 0.75}, {"rate", 2048.0}}},
  };
  // Rate and sample are set for all the cases, so a state without "rate" leaves it out by rule and
  // not for lack of data.
  gemma->rate = 2048;
  gemma->sample = Gemma::Sample{std::chrono::system_clock::now(), 100};
  for (const auto& c : cases) {
    gemma->setState(c.state);
    auto answer = sendAndWait({{"type", "ai"}, {"action", "models"}});
    ASSERT_TRUE(answer->value);
    // The three are choice, apple and gemma.
    EXPECT_EQ(answer->value->size(), 3u);
    EXPECT_EQ(answer->value->at("gemma"), c.gemma) << c.state.word();
  }
  // No rate without a sample, nor when it is 0.
  gemma->setState(State::downloading(0.1));
  gemma->sample.reset();
  EXPECT_FALSE(
      sendAndWait({{"type", "ai"}, {"action", "models"}})->value->at("gemma").contains("rate"));
  // The sample is back, so the zero rate alone must now suppress the member.
  gemma->sample = Gemma::Sample{std::chrono::system_clock::now(), 100};
  gemma->rate = 0;
  EXPECT_FALSE(
      sendAndWait({{"type", "ai"}, {"action", "models"}})->value->at("gemma").contains("rate"));
  // The real pinned size.
  EXPECT_EQ(GemmaModel::manifest().totalBytes(), 3659530240);
}

// The rows run in order and build on each other. "apple" is stored, and "Gemma", 5 and null leave
// it alone; then "gemma" is stored, and the empty string and "apple " with its trailing space
// leave that alone. A rejected name is no error: the page still gets the models object.
TEST_F(RouterTest, ChooseStoresOnlyTheTwoNames) {
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {"apple", "apple"}, {"Gemma", "apple"}, {5, "apple"},        {nullptr, "apple"},
      {"gemma", "gemma"}, {"", "gemma"},      {"apple ", "gemma"},
  };
  // Within the loop, model is the value sent in the request and hides the fixture's member of that
  // name.
  for (const auto& [model, stored] : cases) {
    auto answer = sendAndWait({{"type", "ai"}, {"action", "choose"}, {"model", model}});
    ASSERT_TRUE(answer->value) << model;
    EXPECT_EQ(answer->value->size(), 3u);
    // A second reader of the same file sees it: the file is the record.
    EXPECT_EQ(core::Settings(settings.path()).string("replyModel"), stored) << model;
  }
  // A message with no model member behaves like one with a bad value, so the last stored name
  // stays.
  auto missing = sendAndWait({{"type", "ai"}, {"action", "choose"}});
  EXPECT_TRUE(missing->value);
  EXPECT_EQ(settings.string("replyModel"), "gemma");
}

// The cases are, in order: instructions missing, instructions not a string, no turns in the list,
// turns not a list, a turn that isn't an object, a text that isn't a string, a turn with an extra
// member, and turns missing.
TEST_F(RouterTest, GenerateRefusesMalformedRequestsAtOnce) {
  const std::vector<Json> cases = {
      {{"type", "ai"}, {"action", "generate"}, {"turns", kHelloTurns}},
      {{"type", "ai"}, {"action", "generate"}, {"instructions", 3}, {"turns", kHelloTurns}},
      generateMessage(Json::array()),
      generateMessage("Hi"),
      generateMessage(Json::array({"Hi"})),
      generateMessage(Json::array({{{"role", "user"}, {"text", 5}}})),
      generateMessage(Json::array({{{"role", "user"}, {"text", "Hi"}, {"n", nullptr}}})),
      {{"type", "ai"}, {"action", "generate"}, {"instructions", "x"}},
  };
  for (const auto& message : cases) {
    auto answer = send(message);  // no main-loop turn: answered before any task
    ASSERT_TRUE(answer->answered) << message;
    EXPECT_EQ(answer->error, "No reply this time.") << message;
  }
  // Lets any wrongly queued task run first, so that the empty call list really proves that nothing
  // reached the model.
  drainMainLoop();
  EXPECT_TRUE(system.calls.empty());
}

// A null counts as absent. Anything else must be exactly the chosen model's name as a string:
// "Apple" fails on its capital, and a list holding "apple" fails on its type. A refusal never
// falls over to the other model.
TEST_F(RouterTest, OnlyRestrictsTheModelBeforeAnyRuns) {
  struct Case {
    std::optional<Json> only;
    bool runs;
  };
  // The system model is chosen here (Gemma is unsupported).
  const std::vector<Case> cases = {
      {std::nullopt, true},   {Json(nullptr), true},           {Json("apple"), true},
      {Json("gemma"), false}, {Json("Apple"), false},          {Json("other"), false},
      {Json(1), false},       {Json::array({"apple"}), false}, {Json(true), false},
  };
  for (const auto& c : cases) {
    auto answer = send(generateMessage(kHelloTurns, c.only));
    EXPECT_FALSE(answer->answered);  // the reply comes from the task
    drainMainLoop();
    const std::string label = c.only ? c.only->dump() : "(absent)";
    if (c.runs) {
      ASSERT_EQ(system.calls.size(), 1u) << label;
      // The request names no limit, so the 160 comes from the handling side.
      EXPECT_EQ(system.calls[0].maxResponseTokens, 160);
      EXPECT_EQ(system.calls[0].instructions, "Be brief.");
      // Finishing the call fills the answer at once, with no main-loop turn. The text must come
      // through with its spaces and newline intact.
      system.calls[0].done(std::string("  reply, untrimmed \n"));
      // Emptied only after done has run, since the callback lives in the queue. The next round
      // counts from zero.
      system.calls.clear();
      EXPECT_EQ(answer->value, Json("  reply, untrimmed \n")) << label;
    } else {
      EXPECT_TRUE(system.calls.empty()) << label;
      EXPECT_EQ(answer->error, "That reply model isn’t ready.") << label;
    }
  }
}

// No preference is stored, so a ready Gemma is the chosen model throughout.
TEST_F(RouterTest, GemmaChosenAnswersThroughTheRunnerAndApplyOnlyFails) {
  ostrevo::models::testing::install(gemma->store(), model);
  gemma->setState(State::ready());
  auto refused = send(generateMessage(kHelloTurns, Json("apple")));
  drainMainLoop();
  EXPECT_EQ(refused->error, "That reply model isn’t ready.");
  // The restriction was checked before the runner was touched, so not even an engine was created.
  EXPECT_TRUE(runtime->log->engines.empty());

  auto answered = sendAndWait(generateMessage(kHelloTurns, Json("gemma")));
  EXPECT_EQ(answered->value, Json("Hi there"));
  // A lone assistant turn is well formed and passes the request checks, but gives Gemma no user
  // text to answer; the error comes from further down than the one for malformed requests.
  auto noPrompt =
      sendAndWait(generateMessage(Json::array({{{"role", "assistant"}, {"text", "x"}}})));
  EXPECT_EQ(noPrompt->error, "Gemma isn’t ready.");

  // Ready, but the entry went away: chosen and not usable.
  gemma->runner().unload();
  // Only the entry goes, and the state still says ready. Gemma therefore stays the choice and the
  // request fails; the empty call list at the end shows that the system model isn't tried instead.
  gemma->store().discardEntry(model.manifest.entryName());
  auto unusable = sendAndWait(generateMessage(kHelloTurns));
  EXPECT_EQ(unusable->error, "No reply model is ready.");
  EXPECT_TRUE(system.calls.empty());
}

// Both calls reach the model before either is finished, and they are then ended in reverse order.
// Were requests queued, the second call would wait for the first and the pump would time out.
TEST_F(RouterTest, GenerationsAreNotQueued) {
  auto first = send(generateMessage(kHelloTurns));
  auto second = send(generateMessage(kHelloTurns));
  ASSERT_TRUE(pumpUntil([&] { return system.calls.size() == 2; }));
  system.calls[1].done(std::string("second"));
  EXPECT_TRUE(second->answered);
  EXPECT_FALSE(first->answered);
  // A failure reaches the page as the exception's own text.
  system.calls[0].done(std::make_exception_ptr(std::runtime_error("The model failed.")));
  EXPECT_EQ(first->error, "The model failed.");
  EXPECT_EQ(second->value, Json("second"));
}

TEST_F(RouterTest, PauseRemoveAndUnknownActions) {
  // With no download running, pause is still answered, with neither a value nor an error.
  auto paused = sendAndWait({{"type", "ai"}, {"action", "pause"}});
  EXPECT_TRUE(paused->answered);
  EXPECT_FALSE(paused->value);
  EXPECT_FALSE(paused->error);

  struct Download : CancellableTask {
    int cancelled = 0;
    void cancel() override { ++cancelled; }
  };
  auto download = std::make_shared<Download>();
  gemma->download = download;
  sendAndWait({{"type", "ai"}, {"action", "pause"}});
  EXPECT_EQ(download->cancelled, 1);
  // Removal during a download is skipped but not reported as a failure: the page gets the current
  // models object, and the store folder isn't even created.
  auto whileDownloading = sendAndWait({{"type", "ai"}, {"action", "remove"}});
  EXPECT_TRUE(whileDownloading->value);
  EXPECT_FALSE(std::filesystem::exists(tmp / "store"));
  // Needed for the next removal to go ahead, as a set download blocks it.
  gemma->download.reset();

  auto removed = sendAndWait({{"type", "ai"}, {"action", "remove"}});
  ASSERT_TRUE(removed->value);
  EXPECT_EQ(removed->value->at("gemma").at("state"), "unsupported");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "store" / ".uses"));

  // The folder has to go before a plain file can take its path. That file then makes the store's
  // step fail.
  std::filesystem::remove_all(tmp / "store");
  ostrevo::models::testing::writeFile(tmp / "store", "in the way");
  auto failed = sendAndWait({{"type", "ai"}, {"action", "remove"}});
  ASSERT_TRUE(failed->error);
  // The wording depends on the failure, so only its final full stop is checked.
  EXPECT_EQ(failed->error->back(), '.');
  EXPECT_FALSE(failed->value);

  // Action names match by exact case, so "Models" is unknown although "models" works.
  for (const char* action : {"installSystem", "system", "Models", "nothing"}) {
    auto unknown = sendAndWait({{"type", "ai"}, {"action", action}});
    EXPECT_EQ(unknown->error, "Unknown message") << action;
  }
}

// Reads give an optional, which keeps a missing key apart from a stored false. Neither folder
// above the file exists at first, so the first write has to create them too.
TEST(Settings, AMissingFileReadsEmptyAndWritesCreateItAtomically) {
  TempDir tmp;
  core::Settings settings((tmp / "deep" / "folder" / "settings.ini").string());
  EXPECT_FALSE(settings.string("replyModel"));
  EXPECT_TRUE(settings.setString("replyModel", "apple"));
  EXPECT_TRUE(settings.setBoolean("localReplies", false));
  std::ifstream in(settings.path());
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Quorvel]"), std::string::npos);
  EXPECT_NE(text.find("replyModel=apple"), std::string::npos);
  // Compares with false, so a value must be present. The bare EXPECT_FALSE further down asks for
  // the opposite, that there is none.
  EXPECT_EQ(settings.boolean("localReplies"), false);
  // Written by someone else in the meantime: the next read sees it.
  std::ofstream(settings.path()) << "[Quorvel]\nreplyModel=gemma\n";
  EXPECT_EQ(settings.string("replyModel"), "gemma");
  // The outside rewrite left this key out, so it is gone: the earlier false isn't remembered in
  // the object or merged back.
  EXPECT_FALSE(settings.boolean("localReplies"));
  EXPECT_TRUE(settings.remove("replyModel"));
  EXPECT_FALSE(settings.string("replyModel"));

  // A file broken by hand reads as empty and is not replaced by a write.
  std::ofstream(settings.path()) << "[Quorvel\nreplyModel=apple\n";
  EXPECT_FALSE(settings.string("replyModel"));
  // The section header lacks its closing bracket, so the file can't be parsed. The write reports
  // false, and the bytes read back below must be just those written by hand.
  EXPECT_FALSE(settings.setString("replyModel", "gemma"));
  std::ifstream broken(settings.path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(broken)), std::istreambuf_iterator<char>()),
            "[Quorvel\nreplyModel=apple\n");
}

}  // namespace
}  // namespace quorvel::replies
