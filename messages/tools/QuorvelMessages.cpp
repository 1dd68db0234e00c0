// quorvel-messages: prints what the page receives for "chats", "chat" and
// "messages", read from any chat.db (for example a copy of a Messages folder).
//
//   quorvel-messages chats DB
//   quorvel-messages chat DB ID
//   quorvel-messages messages DB ID [--since MS] [--limit N]
//
// stdout: one JSON value and a line feed. Options may come anywhere; "--"
// ends them. Exit codes (sysexits): 0 success, 1 the database could not be
// read ("quorvel-messages: DB: " and the reader's text on stderr), 64 usage,
// 66 no database at DB, 77 DB may not be read ("quorvel-messages: noAccess:
// DB (missing or not readable)" for both). Contact names are never applied.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/CommandLine.h"
#include "messages/MessagesReader.h"

namespace {

using namespace quorvel::messages;

constexpr std::int64_t defaultLimit = 200;
constexpr std::int64_t largestLimit = 2000;

constexpr const char* kProgram = "quorvel-messages";

const std::vector<quorvel::core::OptionDefinition>& optionDefinitions() {
  static const std::vector<quorvel::core::OptionDefinition> definitions = {
      {"since", 0, "MS", "messages: only messages from this time on (ms since 1970)"},
      {"limit", 0, "N", "messages: at most N messages, 1 to 2000 (default 200)"},
      quorvel::core::helpOption(),
      quorvel::core::versionOption(),
  };
  return definitions;
}

void printHelp() {
  std::cout << "Usage: quorvel-messages [OPTION]... chats DB\n"
               "  or:  quorvel-messages [OPTION]... chat DB ID\n"
               "  or:  quorvel-messages [OPTION]... messages DB ID [--since MS] [--limit N]\n"
               "Prints the chats of a Messages database (chat.db), one chat, or a page of a\n"
               "chat's messages, as the JSON Quorvel's editor receives. The database is only\n"
               "read. Options may come anywhere; -- ends them.\n"
               "\n"
               "Commands:\n"
               "  chats DB            the chats, newest first\n"
               "  chat DB ID          one chat, or null\n"
               "  messages DB ID      the newest page of the chat's messages\n"
               "\n"
               "Options:\n"
            << quorvel::core::formatOptions(optionDefinitions()) << "\n"
            << quorvel::core::formatExitStatus({
                   {0, "printed"},
                   {1, "the database could not be read"},
                   {EX_USAGE, "bad usage"},
                   {EX_NOINPUT, "there is no database at DB"},
                   {EX_NOPERM, "DB may not be read"},
               });
}

int usage(const std::string& problem) { return quorvel::core::usageFailure(kProgram, problem); }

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

int run(const std::vector<std::string>& argv) {
  quorvel::core::CommandLine line;
  try {
    line = quorvel::core::parseCommandLine(optionDefinitions(), argv);
  } catch (const quorvel::core::UsageError& error) {
    return usage(error.what());
  }
  if (line.has("help")) {
    printHelp();
    return 0;
  }
  if (line.has("version")) {
    std::cout << kProgram << " " << QUORVEL_VERSION << "\n";
    return 0;
  }
  const std::vector<std::string>& args = line.operands;
  if (args.size() >= 2) database = args[1];
  if (args.empty()) return usage("no command given");
  const std::string& command = args[0];
  if (command != "messages" && (line.has("since") || line.has("limit")))
    return usage("--since and --limit are for messages");
  nlohmann::json out;
  if (command == "chats") {
    if (args.size() != 2) return usage("chats takes one database");
    out = toJson(MessagesReader(args[1]).readChats(defaultLimit));
  } else if (command == "chat") {
    if (args.size() != 3) return usage("chat takes a database and a chat id");
    const auto chat = MessagesReader(args[1]).readChat(args[2]);
    out = chat ? toJson(*chat) : nlohmann::json(nullptr);
  } else if (command == "messages") {
    if (args.size() != 3) return usage("messages takes a database and a chat id");
    std::optional<double> since;
    if (auto text = line.value("since")) {
      since = number(*text);
      if (!since) return usage("--since needs milliseconds since 1970");
    }
    out = toJson(MessagesReader(args[1]).readMessages(args[2], since,
                                                      clampedLimit(line.value("limit"))));
  } else {
    return usage("unknown command " + command);
  }
  std::cout << jsonText(out) << "\n";
  std::cout.flush();
  return std::cout ? 0 : 1;
}

// The database named is missing (66) or may not be read (77); the message
// is the same for both.
int noAccess() {
  std::cerr << kProgram << ": noAccess: " << database << " (missing or not readable)\n";
  struct stat info {};
  return ::stat(database.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)
             ? EX_NOINPUT
             : EX_NOPERM;
}

// Any other failure: the reader's text.
int unreadable(const std::exception& error) {
  std::cerr << kProgram << ": " << database << ": " << error.what() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run({argv + 1, argv + argc});
  } catch (const MessagesReaderError& error) {
    return error.kind() == MessagesReaderError::Kind::noAccess ? noAccess() : unreadable(error);
  } catch (const std::exception& error) {
    return unreadable(error);
  }
}
