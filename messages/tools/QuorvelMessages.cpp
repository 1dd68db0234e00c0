// quorvel-messages: prints what the page receives for "chats", "chat" and
// "messages", read from any chat.db (for example a copy of a Messages folder).
//
//   quorvel-messages chats DB
//   quorvel-messages chat DB ID
//   quorvel-messages messages DB ID [--since MS] [--limit N]
//
// stdout: one JSON value and a line feed. Exit codes: 0 success, 1 the
// database could not be read ("quorvel-messages: DB: " and the reader's text
// on stderr), 2 usage, 3 access refused ("quorvel-messages: noAccess: DB
// (missing or not readable)"). Contact names are never applied.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "messages/MessagesReader.h"

namespace {

using namespace quorvel::messages;

constexpr std::int64_t defaultLimit = 200;
constexpr std::int64_t largestLimit = 2000;

const char* const usageText =
    "usage: quorvel-messages chats DB\n"
    "       quorvel-messages chat DB ID\n"
    "       quorvel-messages messages DB ID [--since MS] [--limit N]\n";

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "quorvel-messages: " << problem << "\n";
  std::cerr << usageText;
  return 2;
}

std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// As the bridge does: a non-number or a fraction reads the default page,
// anything else is clamped to 1...2000.
std::int64_t clampedLimit(const std::optional<std::string>& text) {
  if (!text) return defaultLimit;
  const auto value = number(*text);
  if (!value || std::trunc(*value) != *value) return defaultLimit;
  if (*value < 1) return 1;
  if (*value > static_cast<double>(largestLimit)) return largestLimit;
  return static_cast<std::int64_t>(*value);
}

// The database the failing command named, for its error message.
std::string database;

int run(const std::vector<std::string>& args) {
  if (args.size() >= 2) database = args[1];
  if (args.empty()) return usage("");
  const std::string& command = args[0];
  if (command == "-h" || command == "--help") {
    std::cout << usageText;
    return 0;
  }
  nlohmann::json out;
  if (command == "chats") {
    if (args.size() != 2) return usage("chats takes one database");
    out = toJson(MessagesReader(args[1]).readChats(defaultLimit));
  } else if (command == "chat") {
    if (args.size() != 3) return usage("chat takes a database and a chat id");
    const auto chat = MessagesReader(args[1]).readChat(args[2]);
    out = chat ? toJson(*chat) : nlohmann::json(nullptr);
  } else if (command == "messages") {
    if (args.size() < 3) return usage("messages takes a database and a chat id");
    std::optional<double> since;
    std::optional<std::string> limit;
    for (std::size_t i = 3; i < args.size(); ++i) {
      const std::string& option = args[i];
      if (option != "--since" && option != "--limit") return usage("unknown option " + option);
      if (i + 1 >= args.size()) return usage(option + " needs a value");
      const std::string& value = args[++i];
      if (option == "--limit") {
        limit = value;
      } else {
        since = number(value);
        if (!since) return usage("--since needs milliseconds since 1970");
      }
    }
    out = toJson(MessagesReader(args[1]).readMessages(args[2], since, clampedLimit(limit)));
  } else {
    return usage("unknown command " + command);
  }
  std::cout << jsonText(out) << "\n";
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const MessagesReaderError& error) {
    if (error.kind() == MessagesReaderError::Kind::noAccess) {
      std::cerr << "quorvel-messages: noAccess: " << database << " (missing or not readable)\n";
      return 3;
    }
    std::cerr << "quorvel-messages: " << database << ": " << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "quorvel-messages: " << database << ": " << error.what() << "\n";
    return 1;
  }
}
