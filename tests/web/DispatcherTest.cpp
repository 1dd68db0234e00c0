/*
 * Checks how a dispatcher routes JSON messages by their type and answers them. A fake context
 * notes what is reported about the title bar, a recorder turns a reply into a counted answer, and
 * a ready-made dispatcher has handlers that log their type and send the message back. The tests
 * dispatch a message and look at the answer as soon as the call returns, without any main loop.
 * They cover messages that are refused, handed over, handled by the dispatcher itself, or left
 * unanswered by their handler.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "web/Dispatcher.h"

using quorvel::core::Json;
using quorvel::core::Reply;
using quorvel::web::BridgeContext;
using quorvel::web::Dispatcher;

namespace {

// Both lists grow by one entry per report, so a test can tell no report at all from a single false
// one, and see from the position which of the two calls was made.
struct FakeContext : BridgeContext {
  std::vector<bool> overs;
  std::vector<std::pair<double, double>> at;  // one per report, (-1, -1) without a position
  void setOverControl(bool over) override {
    overs.push_back(over);
    at.emplace_back(-1, -1);
  }
  void setOverControlAt(bool over, double x, double y) override {
    overs.push_back(over);
    at.emplace_back(x, y);
  }
  void* nativeWebView() override { return nullptr; }
};

// An answer without a value leaves both optionals empty, so only the count shows that it came. The
// count also reveals a second answer, which would otherwise just overwrite the first.
struct Answer {
  int count = 0;
  std::optional<Json> value;
  std::optional<std::string> error;
};

Reply recorder(Answer& answer) {
  // The answer is held by reference and must outlive the reply and whatever copies a handler
  // keeps.
  return Reply([&answer](std::optional<Json> v, std::optional<std::string> e) {
    ++answer.count;
    answer.value = std::move(v);
    answer.error = std::move(e);
  });
}

// A dispatcher where every handed-over type records what reached it.
struct Routed {
  Dispatcher dispatcher;
  std::vector<std::string> reached;
  // The handlers capture this object's address, so it must stay where it was built for as long as
  // its dispatcher is used. The type pointers refer to string literals, which outlive it.
  Routed() {
    for (const char* type : {"save", "saveVideo", "share", "ai", "imessage", "account"}) {
      dispatcher.registerHandler(type,
                                 [this, type](const Json& message, Reply reply, BridgeContext&) {
                                   reached.push_back(type);
                                   reply.resolve(message);
                                 });
    }
  }
};

}  // namespace

// Covers messages that are not objects, types that are missing, not strings or not known, and ai
// messages whose action is absent or not in the table. The array case holds the right two words
// but is still a list and not an object with a type.
TEST(Dispatcher, RejectsWhatItCannotRoute) {
  const Json cases[] = {
      Json("bare string"),
      Json(42),
      Json::array({"type", "save"}),
      Json::object(),
      Json(nullptr),
      Json{{"kind", "save"}},
      Json{{"type", 7}},
      Json{{"type", nullptr}},
      Json{{"type", "AI"}, {"action", "models"}},  // type names are case-sensitive
      Json{{"type", "Save"}},
      Json{{"type", "print"}},
      Json{{"type", "ai"}},  // no action
      Json{{"type", "ai"}, {"action", 3}},
      Json{{"type", "ai"}, {"action", "Generate"}},
      Json{{"type", "ai"}, {"action", "delete"}},
      Json{{"type", "ai"}, {"action", "installsystem"}},
  };
  Routed routed;
  for (const auto& message : cases) {
    Answer answer;
    FakeContext context;
    routed.dispatcher.dispatch(message, recorder(answer), context);
    EXPECT_EQ(answer.count, 1) << message;
    EXPECT_EQ(answer.error, std::optional<std::string>("Unknown message")) << message;
    EXPECT_TRUE(context.overs.empty()) << message;
  }
  // One dispatcher serves the whole table, so this single check shows that none of the cases
  // reached a handler.
  EXPECT_TRUE(routed.reached.empty());
}

TEST(Dispatcher, HandsEachTypeToItsHandlerWithTheWholeMessage) {
  Routed routed;
  const Json cases[] = {
      Json{{"type", "save"}, {"png", "AAAA"}, {"name", "x"}},
      Json{{"type", "saveVideo"}, {"mp4", "AAAA"}},
      Json{{"type", "share"}, {"url", "https://example.org"}},
      Json{{"type", "ai"}, {"action", "availability"}},
      Json{{"type", "ai"}, {"action", "generate"}, {"turns", Json::array()}},
      Json{{"type", "imessage"}, {"action", "anything"}},  // the handler reads its action
      Json{{"type", "account"}},
  };
  for (const auto& message : cases) {
    Answer answer;
    FakeContext context;
    routed.dispatcher.dispatch(message, recorder(answer), context);
    EXPECT_EQ(answer.count, 1);
    // The handler resolves with the very message it was given, so equality shows that the extra
    // fields came through as well.
    EXPECT_EQ(answer.value, message);
    EXPECT_FALSE(answer.error);
  }
  // The list follows the order of the cases; ai stands twice because two cases carry it.
  EXPECT_EQ(routed.reached, (std::vector<std::string>{"save", "saveVideo", "share", "ai", "ai",
                                                      "imessage", "account"}));
}

TEST(Dispatcher, EveryAiActionOfTheTablePasses) {
  Routed routed;
  for (const char* action :
       {"availability", "models", "download", "pause", "remove", "choose", "generate",
        "installSystem", "system", "installPlan", "pauseSystem", "cancelSystem", "discardSystem",
        "useModelFile", "chooseModelFile", "useServer", "serverModels"}) {
    Answer answer;
    FakeContext context;
    routed.dispatcher.dispatch(Json{{"type", "ai"}, {"action", action}}, recorder(answer), context);
    EXPECT_FALSE(answer.error) << action;
  }
  // One call per action in the list above, so adding or removing an action there changes this
  // number too.
  EXPECT_EQ(routed.reached.size(), 17u);
}

// The type save is one that may be registered, but without a handler it gets the same error as an
// unknown name.
TEST(Dispatcher, UnregisteredTypeIsUnknown) {
  Dispatcher empty;
  Answer answer;
  FakeContext context;
  empty.dispatch(Json{{"type", "save"}, {"png", ""}}, recorder(answer), context);
  EXPECT_EQ(answer.error, std::optional<std::string>("Unknown message"));
}

// No handler is registered: the dispatcher deals with this type itself. A position counts only
// when x and y are both numbers, so x 12.5 with y 30 arrives as (12.5, 30), while x 700 alone is
// reported without a position and noted as (-1, -1).
TEST(Dispatcher, TitlebarSetsOverControlAndResolvesWithNoValue) {
  const std::pair<double, double> none{-1, -1};
  struct Case {
    Json message;
    bool over;
    std::pair<double, double> at;
  } cases[] = {
      {Json{{"type", "titlebar"}, {"over", true}}, true, none},
      {Json{{"type", "titlebar"}, {"over", false}}, false, none},
      {Json{{"type", "titlebar"}}, false, none},                    // missing clears it
      {Json{{"type", "titlebar"}, {"over", "true"}}, false, none},  // wrong type counts as missing
      {Json{{"type", "titlebar"}, {"over", 1}}, false, none},
      {Json{{"type", "titlebar"}, {"over", true}, {"x", 12.5}, {"y", 30}}, true, {12.5, 30}},
      {Json{{"type", "titlebar"}, {"over", false}, {"x", 700}, {"y", 20}}, false, {700, 20}},
      // Half a position, or one that is not numbers, is no position.
      {Json{{"type", "titlebar"}, {"over", false}, {"x", 700}}, false, none},
      {Json{{"type", "titlebar"}, {"over", true}, {"x", "7"}, {"y", 2}}, true, none},
  };
  Dispatcher dispatcher;
  for (const auto& c : cases) {
    Answer answer;
    FakeContext context;
    dispatcher.dispatch(c.message, recorder(answer), context);
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.value) << c.message;
    EXPECT_FALSE(answer.error) << c.message;
    // Comparing the whole list also rules out a second report for the same message.
    EXPECT_EQ(context.overs, std::vector<bool>{c.over}) << c.message;
    EXPECT_EQ(context.at, (std::vector<std::pair<double, double>>{c.at})) << c.message;
  }
}

// The type titlebar is the dispatcher's own and is refused like an unknown, empty or wrongly cased
// name.
TEST(Dispatcher, OnlyHandedOverTypesCanBeRegistered) {
  Dispatcher dispatcher;
  auto noop = [](const Json&, Reply, BridgeContext&) {};
  for (const char* type : {"titlebar", "print", "", "AI"})
    EXPECT_THROW(dispatcher.registerHandler(type, noop), std::invalid_argument) << type;
}

// One handler throws before it touches its reply, the other returns without using it. The
// exception must not leave dispatch, and in both cases the dropped-reply error has to be there
// once when dispatch returns.
TEST(Dispatcher, HandlerThatThrowsOrForgetsStillAnswersOnce) {
  Dispatcher dispatcher;
  dispatcher.registerHandler(
      "share", [](const Json&, Reply, BridgeContext&) { throw std::runtime_error("boom"); });
  dispatcher.registerHandler("account", [](const Json&, Reply, BridgeContext&) {});
  for (const char* type : {"share", "account"}) {
    Answer answer;
    FakeContext context;
    dispatcher.dispatch(Json{{"type", type}}, recorder(answer), context);
    EXPECT_EQ(answer.count, 1) << type;
    EXPECT_EQ(answer.error, std::optional<std::string>(quorvel::core::kDroppedReply)) << type;
  }
}
