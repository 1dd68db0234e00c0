// The agent line protocol, as pure functions.
//
// A client sends one JSON object per line (UTF-8, ended by a line feed) with a
// non-empty string `method` and optional `params` (any JSON value; absent
// means []). Each request line gets exactly one response line: either the
// page's JSON text verbatim, or an AgentError line. Nothing here touches a
// socket, a thread or the page.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/AgentError.h"

namespace quorvel::agent {

// Methods that read the person's Messages conversations and so need consent.
const std::set<std::string, std::less<>>& consentMethods();
bool needsConsent(std::string_view method);

// The longest request line accepted, line feed not counted. Longer lines are
// answered `invalid` and the connection is closed: without a bound any local
// process could make the application buffer without end.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024u * 1024u;

// JSON nesting deeper than this is refused before parsing: serialising or
// destroying such a value recurses once per level and would overflow the
// stack.
inline constexpr std::size_t kMaxJsonDepth = 512;
static_assert(kMaxJsonDepth == 512 && kMaxLineBytes == 16777216,
              "the texts of AgentError::tooDeep and tooLong name these limits");

// The deepest nesting of arrays and objects in JSON text, counted without
// parsing or recursion (brackets inside strings do not count). The text need
// not be valid JSON.
std::size_t jsonNestingDepth(std::string_view text);

// The nesting of JSON text followed one byte at a time, for readers that
// cannot hold the text: brackets inside strings (escapes included) do not
// count, and a closing bracket at the top level is passed over. The text need
// not be valid JSON.
class JsonNesting {
 public:
  // Takes the next byte; returns the depth after it.
  std::size_t step(char c) {
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '[' || c == '{') {
      ++depth_;
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
    return depth_;
  }

 private:
  std::size_t depth_ = 0;
  bool inString_ = false, escaped_ = false;
};

// Whether a request line asks for notice lines (`"notices": true`).
inline constexpr const char* kConsentNotice = "#waiting-for-consent";
// A progress line of the page method, as a notice: this prefix, then one line
// of text (line feeds become spaces).
inline constexpr const char* kProgressNotice = "#progress ";

struct AgentRequest {
  std::string method;
  // The compact JSON text {"p": params}; the wrapping lets the page script get
  // back exactly the value the client sent, whatever its type (member order
  // kept).
  std::string params;
  // The client asked for notice lines: while the request waits for the
  // person's consent it is sent kConsentNotice as a line of its own before
  // the answer. Answers are JSON text, so a line starting with '#' is never
  // one. Clients that do not ask get one line per request, as always.
  bool notices = false;
};

// Parses one request line (without its line feed). Throws AgentError
// (invalid) when the line nests deeper than kMaxJsonDepth (tooDeep), is not a
// JSON object with a non-empty string `method`, or when its params cannot be
// written back as JSON.
AgentRequest parseRequestLine(std::string_view line);

// Cuts a byte stream into lines. append() adds what a read returned; next()
// yields each complete line (line feed dropped) in order. A line longer than
// kMaxLineBytes, complete or still open, makes overLong() true.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t maxLine = kMaxLineBytes) : maxLine_(maxLine) {}
  void append(std::string_view bytes) { pending_.append(bytes); }
  std::optional<std::string> next();
  bool overLong() const;
  std::size_t pendingBytes() const { return pending_.size() - start_; }

 private:
  std::string pending_;
  std::size_t start_ = 0;    // bytes before start_ are already handed out
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  std::size_t maxLine_;
  bool overLong_ = false;
};

}  // namespace quorvel::agent
