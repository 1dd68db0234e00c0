/*
 * Cuts a client's byte stream into lines and turns each line into a request for the page.
 * LineBuffer hands out complete lines; parseRequestLine checks one and wraps its params as JSON
 * text, or throws the AgentError to answer with.
 */
#include "agent/AgentProtocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorvel::agent {
namespace {

// Ordered: the page sees the members in the order the client wrote them.
using Json = nlohmann::ordered_json;

// Not a Json::exception, so the parser's callback can report depth apart from malformed text.
struct TooDeep {};

}  // namespace

const std::set<std::string, std::less<>>& consentMethods() {
  static const std::set<std::string, std::less<>> methods{"chats", "import", "sync"};
  return methods;
}

bool needsConsent(std::string_view method) { return consentMethods().contains(method); }

std::size_t jsonNestingDepth(std::string_view text) {
  JsonNesting nesting;
  std::size_t deepest = 0;
  for (char c : text) deepest = std::max(deepest, nesting.step(c));
  return deepest;
}

AgentRequest parseRequestLine(std::string_view line) {
  // Runs on the raw text before any tree is built, so a line both too deep and malformed is
  // answered as too deep.
  if (jsonNestingDepth(line) > kMaxJsonDepth) throw AgentError::tooDeep();
  Json root;
  try {
    root = Json::parse(line.begin(), line.end(), [](int depth, Json::parse_event_t, Json&) {
      if (static_cast<std::size_t>(depth) > kMaxJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const Json::exception&) {
    throw AgentError::invalidLine();
  } catch (const TooDeep&) {
    throw AgentError::tooDeep();
  }
  if (!root.is_object()) throw AgentError::invalidLine();
  auto method = root.find("method");
  if (method == root.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    throw AgentError::invalidLine();

  Json wrapped = Json::object();
  auto params = root.find("params");
  // Absent params become {"p":[]}, but an explicit null stays {"p":null}.
  wrapped["p"] = params == root.end() ? Json::array() : std::move(*params);
  AgentRequest request;
  try {
    request.params = wrapped.dump();
  } catch (const Json::exception&) {
    throw AgentError::invalidParams();
  }
  request.method = method->get<std::string>();
  auto notices = root.find("notices");
  request.notices = notices != root.end() && *notices == true;
  return request;
}

std::optional<std::string> LineBuffer::next() {
  // Once set, overLong_ is never cleared: no further line comes out, even if complete ones are
  // waiting.
  if (overLong_) return std::nullopt;
  // Search only bytes not searched before: a long line arrives in many reads.
  auto end = pending_.find('\n', std::max(start_, scanned_));
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    if (pending_.size() - start_ > maxLine_) overLong_ = true;
    // Drop what was handed out, so the buffer holds only the open line.
    if (start_ > 0) {
      pending_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    return std::nullopt;
  }
  if (end - start_ > maxLine_) {
    overLong_ = true;
    return std::nullopt;
  }
  std::string line = pending_.substr(start_, end - start_);
  start_ = end + 1;
  scanned_ = start_;
  return line;
}

bool LineBuffer::overLong() const { return overLong_; }

}  // namespace quorvel::agent
