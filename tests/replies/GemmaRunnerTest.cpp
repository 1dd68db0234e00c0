/*
 * Runs GemmaRunner on a TestRuntime, which logs the engines, conversations and messages it is
 * asked for and can fail a step or hold it back. A reply loads an engine if its file is not the
 * loaded one, opens a new conversation from the instructions and earlier turns, and sends the last
 * turn. The result reaches an Outcome through the callback from into() while the main loop is
 * pumped, so tests wait for done before they look at anything else.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/Paths.h"
#include "replies/GemmaRunner.h"
#include "replies/ReplyErrors.h"
#include "tests/replies/ReplyTestSupport.h"

namespace quorvel::replies {
namespace {

using namespace testing;
using Role = GemmaMessage::Role;

// Once done is true, either text or error holds the result. text is optional so that an empty
// reply can be told from a failure.
struct Outcome {
  bool done = false;
  std::optional<std::string> text;
  std::string error;
};

// The callback keeps a reference, so the Outcome must outlive the request.
TextDone into(Outcome& outcome) {
  return [&outcome](TextResult result) {
    outcome.done = true;
    if (auto* text = std::get_if<std::string>(&result)) {
      outcome.text = *text;
      return;
    }
    // An exception_ptr gives access to its exception only by rethrowing it, hence the throw and
    // catch just to read the message.
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
  };
}

// A single turn is the prompt itself, so replies to it have no history.
const Turns kHello = {{{"role", "user"}, {"text", "Hi"}}};

class GemmaRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner->note = [this](const std::string& text) { notes.push_back(text); };
  }

  // Waits for the end, so replies made through this helper never overlap. Tests that need overlap
  // call generate() themselves.
  Outcome reply(const std::string& path, const Turns& turns = kHello) {
    Outcome outcome;
    runner->generate(path, "Be brief.", turns, into(outcome));
    EXPECT_TRUE(pumpUntil([&] { return outcome.done; }));
    return outcome;
  }

  // Declared before runner, whose initialiser uses it: members are initialised in the order of
  // declaration.
  std::shared_ptr<TestRuntime> runtime = std::make_shared<TestRuntime>();
  std::shared_ptr<GemmaRunner> runner = GemmaRunner::make(runtime);
  std::vector<std::string> notes;
};

// A reply that loads an engine writes two notes, one for loading and one for replying; a reply on
// the loaded file writes only the second. That makes 2 + 1 = 3 notes for one engine and two
// conversations.
TEST_F(GemmaRunnerTest, TwoRepliesOnOneFileLoadOnceAndTheFreshOneNotesTwice) {
  Outcome first = reply("/models/a.litertlm");
  ASSERT_EQ(first.text, "Hi there");  // the reply's parts joined with one space
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("loaded in ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("replied in ", 0), 0u) << notes[1];
  // "Hi there" is 2 + 1 + 5 = 8 characters, counting the joining space.
  EXPECT_NE(notes[1].find(" s, 8 characters"), std::string::npos) << notes[1];

  Outcome second = reply("/models/a.litertlm");
  ASSERT_TRUE(second.text);
  EXPECT_EQ(runtime->log->engines.size(), 1u);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].rfind("replied in ", 0), 0u);
  EXPECT_EQ(runtime->log->conversations.size(), 2u);  // never a conversation reused
  EXPECT_FALSE(runner->conversing());
}

// Two loads and one release leave a single engine, the one for the second file.
TEST_F(GemmaRunnerTest, AnotherFileUnloadsTheOldEngineFirst) {
  ASSERT_TRUE(reply("/models/a.litertlm").text);
  ASSERT_TRUE(reply("/models/b.litertlm").text);
  ASSERT_EQ(runtime->log->engines.size(), 2u);
  EXPECT_EQ(runtime->log->engines[1].modelPath, "/models/b.litertlm");
  EXPECT_EQ(runtime->log->engineReleases, 1);
  EXPECT_EQ(runner->loadedPath(), "/models/b.litertlm");
}

// Of the six turns the last is sent and the other five become history. Only the exact role "user"
// counts as user; "assistant", "User" and a missing role all become model, and a missing text
// becomes an empty string.
TEST_F(GemmaRunnerTest, EngineAndConversationGetTheFixedSettings) {
  Turns turns = {{{"role", "user"}, {"text", "one"}},
                 {{"role", "assistant"}, {"text", "two"}},
                 {{"text", "three"}},
                 {{"role", "User"}, {"text", "four"}},
                 {{"role", "user"}},
                 {{"role", "user"}, {"text", "last"}}};
  ASSERT_TRUE(reply("/models/a.litertlm", turns).text);

  const GemmaEngineSettings& engine = runtime->log->engines.at(0);
  EXPECT_EQ(engine.backend, "gpu");
  EXPECT_EQ(engine.maxNumTokens, 4096);
  EXPECT_EQ(engine.cacheDirectory, GemmaRunner::cacheDirectory());
  // No bundle identifier beside this test program.
  EXPECT_EQ(engine.cacheDirectory, core::userCacheDir() + "/Quorvel/litert-lm");
  EXPECT_TRUE(std::filesystem::is_directory(engine.cacheDirectory));

  const GemmaConversationSettings& c = runtime->log->conversations.at(0);
  EXPECT_EQ(c.system.role, Role::system);
  EXPECT_EQ(c.system.text, "Be brief.");
  std::vector<std::pair<Role, std::string>> history;
  for (const auto& m : c.history) history.emplace_back(m.role, m.text);
  std::vector<std::pair<Role, std::string>> expected = {{Role::user, "one"},
                                                        {Role::model, "two"},
                                                        {Role::model, "three"},
                                                        {Role::model, "four"},
                                                        {Role::user, ""}};
  EXPECT_EQ(history, expected);
  EXPECT_EQ(c.topK, 64);
  EXPECT_FLOAT_EQ(c.topP, 0.95f);
  EXPECT_FLOAT_EQ(c.temperature, 1.0f);
  EXPECT_FALSE(c.thinking);
  EXPECT_EQ(c.thinkingBudget, -1);
  EXPECT_FALSE(c.toolCallStreaming);
  // The history travels in the conversation settings, so the prompt is the only message sent, with
  // its own limit of 160 output tokens.
  ASSERT_EQ(runtime->log->sent.size(), 1u);
  EXPECT_EQ(runtime->log->sent[0].role, Role::user);
  EXPECT_EQ(runtime->log->sent[0].text, "last");
  EXPECT_EQ(runtime->log->maxOutputTokens, std::vector<int>{160});
}

TEST_F(GemmaRunnerTest, OneTurnMakesAConversationOfTheInstructionsOnly) {
  ASSERT_TRUE(reply("/models/a.litertlm").text);
  EXPECT_TRUE(runtime->log->conversations.at(0).history.empty());
}

// The eight replies share one engine but each opens its own conversation with its own seed. The
// check asks for more than one distinct value, not eight, since random draws may repeat.
TEST_F(GemmaRunnerTest, EverySeedIsFreshAndInRange) {
  std::set<std::int32_t> seeds;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reply("/models/a.litertlm").text);
  for (const auto& c : runtime->log->conversations) {
    EXPECT_GE(c.seed, 1);
    seeds.insert(c.seed);
  }
  EXPECT_GT(seeds.size(), 1u);
}

// The last turn must have the role "user" and a text. A turn without a role counts as the other
// side, so it is refused too. The check comes before loading, which the empty engine log shows.
TEST_F(GemmaRunnerTest, RequestsWithoutAPromptLoadNothing) {
  const std::vector<Turns> cases = {
      {},
      {{}},
      {{{"text", "no role"}}},
      {{{"role", "assistant"}, {"text", "other side"}}},
      {{{"role", "user"}}},
  };
  for (const auto& turns : cases) {
    Outcome outcome = reply("/models/a.litertlm", turns);
    EXPECT_EQ(outcome.error, "Gemma isn’t ready.");
  }
  EXPECT_TRUE(runtime->log->engines.empty());
  // An empty prompt is still a prompt.
  EXPECT_TRUE(reply("/models/a.litertlm", {{{"role", "user"}, {"text", ""}}}).text);
}

// The loaded path must be cleared along with the engine, or the next reply on the same file would
// take it as loaded and skip the load.
TEST_F(GemmaRunnerTest, AFailedInitialisationLeavesNothingLoadedAndTheNextReplyLoadsAgain) {
  runtime->failInitialize = true;
  Outcome failed = reply("/models/a.litertlm");
  EXPECT_EQ(failed.error, "no engine");
  EXPECT_FALSE(runner->loaded());
  EXPECT_FALSE(runner->loadedPath());
  runtime->failInitialize = false;
  EXPECT_TRUE(reply("/models/a.litertlm").text);
  // The log counts the failed attempt as well: one failure and one success make two.
  EXPECT_EQ(runtime->log->engines.size(), 2u);
}

// The failure comes after loading, so the engine is still good and the next reply reuses it.
TEST_F(GemmaRunnerTest, AFailedConversationKeepsTheEngine) {
  runtime->failConversation = true;
  EXPECT_EQ(reply("/models/a.litertlm").error, "no conversation");
  EXPECT_TRUE(runner->loaded());
  runtime->failConversation = false;
  EXPECT_TRUE(reply("/models/a.litertlm").text);
  EXPECT_EQ(runtime->log->engines.size(), 1u);
}

TEST_F(GemmaRunnerTest, OverlappingRepliesShareTheEngineAndUnloadCancelsTheNewest) {
  // Loads the engine while steps still finish by themselves, so that only conversations and sends
  // are held back below. Each finishNext() then lets one held step complete, in the order the
  // steps were started.
  ASSERT_TRUE(reply("/models/a.litertlm").text);
  runtime->autoFinish = false;
  Outcome a, b;
  runner->generate("/models/a.litertlm", "x", kHello, into(a));
  runner->generate("/models/a.litertlm", "x", kHello, into(b));
  ASSERT_TRUE(runtime->finishNext());  // a's conversation, then a sends
  ASSERT_TRUE(runtime->finishNext());  // b's conversation, then b sends
  EXPECT_EQ(runtime->log->engines.size(), 1u);
  ASSERT_TRUE(runner->conversing());

  // a finishes first: the field belongs to b, so it stays.
  ASSERT_TRUE(runtime->finishNext());
  // Delivers a's result, which comes through the main loop and not from finishNext() itself.
  drainMainLoop();
  ASSERT_TRUE(a.text);
  EXPECT_TRUE(runner->conversing());

  // Unloading drops the engine at once but must not leave b waiting: its one running conversation
  // is cancelled, and the callback gets that as an error. The runner stops conversing by the time
  // b is done.
  runner->unload();
  EXPECT_EQ(runtime->log->cancels, 1);
  EXPECT_FALSE(runner->loaded());
  ASSERT_TRUE(pumpUntil([&] { return b.done; }));
  EXPECT_EQ(b.error, "cancelled");
  EXPECT_FALSE(runner->conversing());
}

// The prompt is valid, so the missing runtime alone causes the refusal, which uses the same
// sentence as a request without a prompt. The fixture is not used because it always supplies a
// runtime.
TEST(GemmaRunner, WithoutARuntimeNothingLoads) {
  auto runner = GemmaRunner::make(nullptr);
  Outcome outcome;
  runner->generate("/models/a.litertlm", "x", kHello, into(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
  EXPECT_EQ(outcome.error, "Gemma isn’t ready.");
  EXPECT_FALSE(runner->loaded());
}

// Counts what is seen as one character, not bytes or code points. The accented e is 3 bytes and 2
// code points, the coloured thumb 8 bytes and 2 code points, and each counts as 1. Seconds are
// shown to one decimal, so 2.44 gives "2.4 s".
TEST(GemmaRunner, CharactersAreWhatAPersonSees) {
  EXPECT_EQ(perceivedCharacters(""), 0u);
  EXPECT_EQ(perceivedCharacters("abc"), 3u);
  EXPECT_EQ(perceivedCharacters("e\xCC\x81"), 1u);                         // e + combining acute
  EXPECT_EQ(perceivedCharacters("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up, skin tone
  EXPECT_EQ(formatSeconds(2.44), "2.4 s");
}

}  // namespace
}  // namespace quorvel::replies
