/*
 * Checks the agent's line protocol without a socket or a window, comparing results with exact
 * expected strings. Request lines go through `parseRequestLine`, which yields a method and params
 * wrapped as `{"p":...}` or throws an `AgentError` whose `line()` is the JSON answer. The
 * `LineBuffer` tests run one step earlier, where raw reads are cut into such lines and the length
 * bound applies. The consent tests hold back the person's answer, so they can look at the waiting
 * requests before and after it arrives.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "agent/AgentProtocol.h"
#include "agent/MessagesConsent.h"

namespace quorvel::agent {
namespace {

// Shared by every malformed request, whether it is broken JSON or a missing method. The comparison
// is byte for byte, so key order and spacing count too.
const std::string kInvalidLine =
    R"({"ok":false,"error":{"code":"invalid","message":"Each line is a JSON object: {\"method\": \"status\", \"params\": []}."}})";

const std::string kTooDeep =
    R"({"ok":false,"error":{"code":"invalid","message":"A request line may nest JSON at most 512 levels deep."}})";

// An empty `method` picks the error branch in the loop. No success is lost by that, since a
// request with an empty method is itself refused.
struct ParseCase {
  std::string line;
  std::string method;  // empty: an error is expected
  std::string params;  // the wrapped params, or the expected error line
};

TEST(AgentProtocol, ParsesRequestLinesAndRefusesTheRest) {
  // The accepted cases also pin what the wrapping keeps: `b` stays ahead of `a`, the extra `id` is
  // dropped, `1e3` comes back as `1000.0`, and 18446744073709551615, the largest unsigned 64-bit
  // integer, keeps all its digits.
  const ParseCase cases[] = {
      {R"({"method":"status","params":[]})", "status", R"({"p":[]})"},
      {R"({"method":"status"})", "status", R"({"p":[]})"},
      {R"( { "params" : [ 1, "two" ] , "method" : "echo" } )", "echo", R"({"p":[1,"two"]})"},
      {R"({"method":"x","params":null})", "x", R"({"p":null})"},
      {R"({"method":"x","params":{"b":1,"a":[true]},"id":7})", "x", R"({"p":{"b":1,"a":[true]}})"},
      {R"({"method":"x","params":"text"})", "x", R"({"p":"text"})"},
      {R"({"method":"x","params":[-0.5,1e3,18446744073709551615]})", "x",
       R"({"p":[-0.5,1000.0,18446744073709551615]})"},
      // Non-ASCII text travels as UTF-8, escapes resolved; a line feed stays escaped.
      {R"({"method":"x","params":["é\u2019","a\nb"]})", "x", "{\"p\":[\"é’\",\"a\\nb\"]}"},
      {"", "", kInvalidLine},
      {"   ", "", kInvalidLine},
      {"[]", "", kInvalidLine},
      {R"("status")", "", kInvalidLine},
      {"42", "", kInvalidLine},
      {"null", "", kInvalidLine},
      {"{}", "", kInvalidLine},
      {R"({"method":""})", "", kInvalidLine},
      {R"({"method":7})", "", kInvalidLine},
      {R"({"method":null})", "", kInvalidLine},
      {R"({"method":["status"]})", "", kInvalidLine},
      {R"({"method":"status")", "", kInvalidLine},
      {R"({"method":"status"} {})", "", kInvalidLine},
      {"{\"method\":\"st\xff\"}", "", kInvalidLine},
      // Too deep is said as such, whatever else is wrong with the line.
      {std::string(600, '[') + std::string(600, ']'), "", kTooDeep},
      {R"({"method":"x","params":)" + std::string(600, '[') + std::string(600, ']') + "}", "",
       kTooDeep},
      {R"({"method":"x","params":)" + std::string(50000, '[') + std::string(50000, ']') + "}", "",
       kTooDeep},
      {R"({"method":"x","params":)" + std::string(513, '{'), "", kTooDeep},
      // Brackets inside strings are text, not nesting.
      {R"({"method":"x","params":[")" + std::string(600, '[') + R"(\"{"]})", "x",
       R"({"p":[")" + std::string(600, '[') + R"(\"{"]})"},
      // Numbers past the double range have no value to pass on.
      {R"({"method":"x","params":[1e400]})", "", kInvalidLine},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because some inputs run to more than 100,000.
    SCOPED_TRACE(c.line.substr(0, 80));
    if (c.method.empty()) {
      try {
        parseRequestLine(c.line);
        // Reached only if nothing was thrown. It records a failure without leaving the loop, so
        // the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const AgentError& error) {
        EXPECT_EQ(error.line(), c.params);
      }
    } else {
      AgentRequest request = parseRequestLine(c.line);
      EXPECT_EQ(request.method, c.method);
      EXPECT_EQ(request.params, c.params);
    }
  }
}

TEST(AgentProtocol, NoticesAreAskedForOnlyByTrue) {
  // Only the JSON value `true` counts. A string or a number there reads as false, and the request
  // is still accepted rather than refused.
  const std::pair<std::string, bool> cases[] = {
      {R"({"method":"chats"})", false},
      {R"({"method":"chats","notices":true})", true},
      {R"({"method":"chats","notices":"yes"})", false},
      {R"({"method":"chats","notices":1})", false},
  };
  for (const auto& [line, notices] : cases)
    EXPECT_EQ(parseRequestLine(line).notices, notices) << line;
}

TEST(AgentProtocol, NestingUpToTheBoundIsKept) {
  // One level fewer than the bound, because the request object around `params` is a level as well.
  // The `{"p":...}` wrapper takes its place in the result, so that reaches the same depth.
  std::string deep = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  AgentRequest request = parseRequestLine(R"({"method":"x","params":)" + deep + "}");
  EXPECT_EQ(request.params, R"({"p":)" + deep + "}");
}

TEST(AgentProtocol, ErrorLinesAreCompactJsonWithCodeAndMessage) {
  const std::pair<AgentError, std::string> cases[] = {
      {AgentError::invalidLine(), kInvalidLine},
      {AgentError::invalidParams(),
       R"({"ok":false,"error":{"code":"invalid","message":"`params` must be a JSON array."}})"},
      {AgentError::noWindow(),
       R"({"ok":false,"error":{"code":"not_ready","message":"Quorvel has no window open."}})"},
      {AgentError::stillStarting(),
       R"({"ok":false,"error":{"code":"not_ready","message":"Quorvel is still starting."}})"},
      {AgentError::denied(),
       R"({"ok":false,"error":{"code":"denied","message":"The person didn't let agents read Messages this time. They can allow it the next time you ask."}})"},
      {AgentError::failed("Error: \"boom\"\n"),
       R"({"ok":false,"error":{"code":"failed","message":"Error: \"boom\"\n"}})"},
      // Text that has no JSON form gives the empty line.
      {AgentError::failed("bad \xc3"), ""},
  };
  for (const auto& [error, line] : cases) {
    SCOPED_TRACE(error.what());
    EXPECT_EQ(error.line(), line);
    if (!line.empty()) {
      // A line feed ends an answer, so one inside a message has to leave as the two characters
      // `\n`. The "boom" case, whose message ends in a real line feed, exercises this.
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
  }
}

TEST(AgentProtocol, OnlyMessagesMethodsNeedConsent) {
  for (const char* method : {"chats", "import", "sync"})
    EXPECT_TRUE(needsConsent(method)) << method;
  // Near misses: the match is on the whole name and its case, so neither `Chats` nor `imports`
  // counts.
  for (const char* method : {"status", "help", "Chats", "chat", "", "imports"})
    EXPECT_FALSE(needsConsent(method)) << method;
}

// Takes every complete line now available. An empty line is still a value and does not end the
// loop; only an empty optional does.
std::vector<std::string> drain(LineBuffer& buffer) {
  std::vector<std::string> lines;
  while (auto line = buffer.next()) lines.push_back(*line);
  return lines;
}

TEST(LineBuffer, CutsLinesAcrossReadsAndKeepsTheOpenRest) {
  LineBuffer buffer;
  buffer.append("{\"a\"");
  EXPECT_TRUE(drain(buffer).empty());
  buffer.append(":1}\n\n{\"b\":2}\n{\"c\"");
  EXPECT_EQ(drain(buffer), (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}"}));
  // The four bytes of `{"c"`, which has no line feed yet and waits for the next read.
  EXPECT_EQ(buffer.pendingBytes(), 4u);
  buffer.append(":3}\nrest");
  EXPECT_EQ(drain(buffer), (std::vector<std::string>{"{\"c\":3}"}));
  EXPECT_EQ(buffer.pendingBytes(), 4u);
  EXPECT_FALSE(buffer.overLong());
}

TEST(LineBuffer, LinesLongerThanTheBoundAreRefused) {
  // `lines` gathers what came out over all the reads, while `overLong` is looked at once, after
  // the last one.
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    bool overLong;
  };
  // The line feed is not counted: with a bound of 8, `12345678` passes and a ninth byte fails.
  // After a line that is too long nothing more comes out, so the `ok` behind it is lost.
  const Case cases[] = {
      {{"12345678\n"}, {"12345678"}, false},          // exactly the bound
      {{"1234", "5678", "\n"}, {"12345678"}, false},  // the bound, in pieces
      {{"12345678"}, {}, false},                      // open, at the bound
      {{"123456789"}, {}, true},                      // open, past it
      {{"1234", "56789"}, {}, true},                  // past it, in pieces
      {{"123456789\nok\n"}, {}, true},                // complete but too long
      {{"ok\n123456789"}, {"ok"}, true},              // earlier lines still served
  };
  for (const auto& c : cases) {
    LineBuffer buffer(8);
    std::vector<std::string> lines;
    for (const auto& read : c.reads) {
      // Draining after each read, not once at the end, lets a line arriving in pieces meet the
      // bound while it is still open.
      buffer.append(read);
      for (auto& line : drain(buffer)) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << c.reads.front();
    EXPECT_EQ(buffer.overLong(), c.overLong) << c.reads.front();
  }
}

// Stores each alert with its callback and answers nothing itself, so a test decides when and how
// the person replies. `alerts[i]` belongs to `answers[i]`.
class RecordingPresenter : public core::AlertPresenter {
 public:
  std::vector<core::Alert> alerts;
  std::vector<std::function<void(int)>> answers;
  void present(const core::Alert& alert, std::function<void(int)> done) override {
    alerts.push_back(alert);
    answers.push_back(std::move(done));
  }
};

TEST(MessagesConsent, OneAlertForAllWaitersResumedInOrder) {
  struct Case {
    int button;
    bool allowed;
  };
  // 0 is the Allow button and 1 the refusal; -1 matches neither button and must count as a
  // refusal.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.button);
    RecordingPresenter presenter;
    // Made anew for each case, as a remembered Allow would otherwise keep the next case from
    // showing an alert.
    MessagesConsent consent(presenter);
    std::vector<std::string> resumed;
    consent.allowMessages([&](bool ok) { resumed.push_back(std::string("a") + (ok ? "+" : "-")); });
    consent.allowMessages([&](bool ok) { resumed.push_back(std::string("b") + (ok ? "+" : "-")); });
    ASSERT_EQ(presenter.alerts.size(), 1u);
    EXPECT_TRUE(resumed.empty());
    // Refers into the vector, which may reallocate when a refusal leads to a second alert below,
    // so don't use it after that request.
    const core::Alert& alert = presenter.alerts[0];
    EXPECT_EQ(alert.message, "Let agents read Messages?");
    EXPECT_EQ(alert.informative,
              "A program using the quorvel command wants to list or import your Messages "
              "conversations. Allow it until you quit Quorvel?");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Allow", "Don\u2019t Allow"}));

    presenter.answers[0](c.button);
    const char* sign = c.allowed ? "+" : "-";
    EXPECT_EQ(resumed,
              (std::vector<std::string>{std::string("a") + sign, std::string("b") + sign}));

    // Allow is remembered; a refusal asks again.
    bool later = !c.allowed;
    // `later` starts as the opposite of the first answer. After Allow it is false, so finding it
    // true proves the callback ran at once, with no second alert.
    consent.allowMessages([&](bool ok) { later = ok; });
    EXPECT_EQ(presenter.alerts.size(), c.allowed ? 1u : 2u);
    if (c.allowed) {
      EXPECT_TRUE(later);
    }
  }
}

}  // namespace
}  // namespace quorvel::agent
