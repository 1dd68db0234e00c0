/*
 * Checks the conversion between JavaScriptCore values and Json in both directions. Scripts are
 * evaluated in a context made afresh for each test and the result is compared with an expected
 * Json; outgoing values go to JavaScript and back and must come out equal. The fixture owns the
 * context, and a JSCValue is unreferenced once its Json has been taken, so the Json must not lean
 * on it.
 */
#include <gtest/gtest.h>

#include "web/JscJson.h"

using quorvel::core::Json;
using quorvel::web::jscFromJson;
using quorvel::web::jsonFromJsc;

namespace {

class JscFixture : public ::testing::Test {
 protected:
  void SetUp() override { context = jsc_context_new(); }
  void TearDown() override { g_object_unref(context); }

  Json eval(const char* script) {
    // The length -1 marks the script as NUL-terminated, so a NUL inside a string has to be spelled
    // as an escape in the script.
    JSCValue* value = jsc_context_evaluate(context, script, -1);
    Json json = jsonFromJsc(value);
    g_object_unref(value);
    return json;
  }
  JSCContext* context = nullptr;
};

}  // namespace

TEST_F(JscFixture, WalksEveryValueKind) {
  struct Case {
    const char* script;
    Json expected;
  } cases[] = {
      {"'text'", "text"},
      {"''", ""},
      {"'ünï\\u2019'", "ünï\u2019"},
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'\\ud83d\\ude00!'", "\xf0\x9f\x98\x80!"},
      {"42", 42},
      {"-7", -7},
      {"1.5", 1.5},
      {"2**53", 9007199254740992LL},
      {"NaN", nullptr},
      {"true", true},
      {"null", nullptr},
      {"undefined", nullptr},
      {"[1, 'a', null, undefined, [true]]", Json::array({1, "a", nullptr, nullptr, {true}})},
      {"({type: 'ai', action: 'generate', only: null, skipped: undefined, f() {}})",
       Json{{"type", "ai"}, {"action", "generate"}, {"only", nullptr}}},
      {"({a: {b: {c: [{}]}}})", Json{{"a", {{"b", {{"c", Json::array({Json::object()})}}}}}}},
      {"[]", Json::array()},
      {"({})", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.script), c.expected) << c.script;
}

// Json equality holds between 42 and 42.0, so the table above can't tell an integer from a float;
// the stored kind is asked for here.
TEST_F(JscFixture, IntegersStayIntegers) {
  Json limit = eval("({limit: 200})")["limit"];
  EXPECT_TRUE(limit.is_number_integer());
  EXPECT_TRUE(eval("0.25").is_number_float());
}

TEST_F(JscFixture, LargeStringArrivesWhole) {
  Json json = eval("({type: 'saveVideo', mp4: 'QUJD'.repeat(1 << 20)})");
  ASSERT_TRUE(json["mp4"].is_string());
  // Four characters repeated 2^20 times make 4194304 bytes.
  EXPECT_EQ(json["mp4"].get_ref<const std::string&>().size(), 4u << 20);
  EXPECT_EQ(json["mp4"].get_ref<const std::string&>().substr(0, 8), "QUJDQUJD");
}

TEST_F(JscFixture, RoundTripsOutgoingValues) {
  const Json cases[] = {
      Json("downloaded"),
      Json{{"ok", true}, {"list", {1, 2.5, "x"}}, {"nested", {{"k", "v\"q"}}}},
      Json::array(),
      Json(nullptr),
  };
  for (const auto& json : cases) {
    JSCValue* value = jscFromJson(context, json);
    EXPECT_EQ(jsonFromJsc(value), json);
    g_object_unref(value);
  }
}
