// A conversation as the page sends it, and the callback shapes of the
// asynchronous reply operations.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::replies {

// One message: every member a string. "role" is "user" for the person the
// reply is for; anything else (or none) is the other side. "text" may be missing.
using Turn = std::map<std::string, std::string>;
using Turns = std::vector<Turn>;

// The outcome of an asynchronous reply: the text, or the error it failed with.
using TextResult = std::variant<std::string, std::exception_ptr>;
using TextDone = std::function<void(TextResult)>;
// An outcome without a value: null on success.
using Done = std::function<void(std::exception_ptr)>;

// The prompt of a request: the last turn's text, when that turn is a "user"
// turn that has one. Shared by both models' preconditions.
inline const std::string* promptOf(const Turns& turns) {
  if (turns.empty() || turns.back().empty()) return nullptr;
  const Turn& last = turns.back();
  auto role = last.find("role");
  if (role == last.end() || role->second != "user") return nullptr;
  auto text = last.find("text");
  return text == last.end() ? nullptr : &text->second;
}

inline bool isUserTurn(const Turn& turn) {
  auto role = turn.find("role");
  return role != turn.end() && role->second == "user";
}

inline std::string textOf(const Turn& turn) {
  auto text = turn.find("text");
  return text == turn.end() ? std::string() : text->second;
}

}  // namespace quorvel::replies
