// The `quorvel` command: calls one method of the running application's page
// through the agent socket and prints the answer.
//
//   quorvel [-o FILE] METHOD [PARAMS_JSON]
//   quorvel --help | --version
//
// With -o, an answer carrying a base64 "png" or "mp4" member has those bytes
// written to FILE and the rest of the answer printed. Options may come
// anywhere; "--" ends them.
//
// Exit status (sysexits): 0 answered; 1 the application answered with an
// error ("ok": false), or with no picture or video for -o; 64 bad usage
// (nothing is sent; also for PARAMS_JSON nested deeper than the server
// accepts); 69 the application could not be reached or did not answer; 73
// FILE could not be written; 77 no permission to reach the socket. No GTK
// here: only the socket and JSON.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/AgentProtocol.h"
#include "agent/AgentServer.h"
#include "cli/AnswerStream.h"  // answers read as they arrive, so memory does not grow with them
#include "core/Base64.h"
#include "core/CommandLine.h"
#include "core/FileDescriptor.h"
#include "core/Paths.h"
#include "core/ReplaceFile.h"

namespace {

namespace cli = quorvel::cli;
using Json = nlohmann::ordered_json;  // printed in the order the page wrote it

constexpr int kAnswered = 0;
constexpr int kAnsweredError = 1;
constexpr int kUnreachable = EX_UNAVAILABLE;
constexpr int kNoPermission = EX_NOPERM;
constexpr int kUsage = EX_USAGE;
constexpr int kCantCreate = EX_CANTCREAT;

const std::vector<quorvel::core::OptionDefinition>& optionDefinitions() {
  static const std::vector<quorvel::core::OptionDefinition> definitions = {
      {"output", 'o', "FILE", "write the answer's picture or video to FILE"},
      quorvel::core::helpOption(),
      quorvel::core::versionOption(),
  };
  return definitions;
}

void printUsage(std::ostream& out) {
  out << "Usage: quorvel [OPTION]... METHOD [PARAMS_JSON]\n"
         "Calls METHOD in the running Quorvel app and prints its JSON answer.\n"
         "PARAMS_JSON is one JSON value passed to the method, usually an array; it\n"
         "defaults to []. Options may come anywhere; -- ends them.\n"
         "\n"
         "Examples:\n"
         "  quorvel status              the app's state\n"
         "  quorvel help                this text, and the app's methods when it runs\n"
         "  quorvel chats               Messages conversations (the app asks the person first)\n"
         "  quorvel render '[\"ID\"]' -o chat.png\n"
         "\n"
         "Options:\n"
      << quorvel::core::formatOptions(optionDefinitions())
      << "\n"
         "With -o FILE, when the answer holds a base64 \"png\" or \"mp4\" member, those\n"
         "bytes go to FILE and the rest of the answer is printed.\n"
         "\n"
      << quorvel::core::formatExitStatus({
             {0, "answered"},
             {1, "the app answered with an error, or with no picture or video for -o"},
             {EX_USAGE, "bad usage; nothing was sent"},
             {EX_UNAVAILABLE, "the app is not running, or did not answer"},
             {EX_CANTCREAT, "FILE could not be written"},
             {EX_NOPERM, "no permission to reach the app's socket"},
         })
      << "\n"
         "Files:\n"
         "  $XDG_RUNTIME_DIR/Quorvel/agent.sock, or $XDG_DATA_HOME/Quorvel/agent.sock\n"
         "  where there is no runtime folder: the running app's socket.\n";
}

struct Failure {
  int status;
  std::string message;
};

int connectTo(const std::string& path) {
  struct sockaddr_un address {};
  if (path.size() > sizeof address.sun_path - 1)
    throw Failure{kUnreachable, "the socket path is too long: " + path};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure{kUnreachable, std::string("can’t create a socket: ") + strerror(errno)};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    if (error == ENOENT || error == ECONNREFUSED)
      throw Failure{kUnreachable, "Quorvel isn’t running (nothing listens at " + path +
                                      "). Start the app and try again."};
    if (error == EACCES || error == EPERM)
      throw Failure{kNoPermission, "no permission to connect to " + path + ": " + strerror(error)};
    throw Failure{kUnreachable, "can’t connect to Quorvel at " + path + ": " + strerror(error)};
  }
  return fd;
}

constexpr const char* kWaitingLine = "Waiting for the person to answer in the Quorvel window…";

// Connects and sends one request line; the answer is to be read from the
// returned socket.
int sendRequest(const std::string& path, const std::string& request) {
  int fd = connectTo(path);
  std::string line = request + "\n";
  if (!quorvel::core::sendAll(fd, line.data(), line.size())) {
    ::close(fd);
    throw Failure{kUnreachable, "Quorvel closed the connection without answering."};
  }
  return fd;
}

// Sends one request line and returns the response line without its line feed
// (for small answers: the method list). Notice lines before it (the server
// sends them because the request asks) are shown on a terminal and otherwise
// skipped.
std::string call(const std::string& path, const std::string& request) {
  int fd = sendRequest(path, request);
  std::string answer;
  std::size_t start = 0;    // the line being read begins here
  std::size_t scanned = 0;  // no line feed before this: large answers come in many reads
  bool toldWaiting = false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    for (;;) {
      auto end = answer.find('\n', std::max(start, scanned));
      if (end == std::string::npos) {
        scanned = answer.size();
        break;
      }
      std::string_view got(answer.data() + start, end - start);
      // Progress of a long method: shown on stderr, never taken as the answer.
      if (got.rfind(quorvel::agent::kProgressNotice, 0) == 0) {
        std::cerr << got.substr(std::string_view(quorvel::agent::kProgressNotice).size())
                  << std::endl;
        start = scanned = end + 1;
        continue;
      }
      if (got == quorvel::agent::kConsentNotice) {
        if (!toldWaiting && ::isatty(STDERR_FILENO)) std::cerr << kWaitingLine << std::endl;
        toldWaiting = true;
        start = scanned = end + 1;
        continue;
      }
      ::close(fd);
      return std::string(got);
    }
  }
  ::close(fd);
  throw Failure{kUnreachable, "Quorvel closed the connection without answering."};
}

// Prints a small answer held whole, as a streamed one would be.
int printAnswer(const std::string& line) {
  cli::AnswerReader reader({.indent = ::isatty(STDOUT_FILENO) != 0}, std::cout, std::cerr);
  reader.add(line + "\n");
  return reader.finish() == cli::AnswerOutcome::answered ? kAnswered : kAnsweredError;
}

std::string requestLine(const std::string& method, const nlohmann::ordered_json& params) {
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["method"] = method;
  request["params"] = params;
  request["notices"] = true;  // so a wait for the person's consent can be told
  return request.dump();
}

// A help answer shaped [{"name": ..., "about": ...}, ...] as aligned lines;
// false for any other shape, which is then printed as it came.
bool printMethodList(const std::string& line) {
  Json list = Json::parse(line, nullptr, false);
  if (!list.is_array() || list.empty()) return false;
  std::size_t width = 0;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) return false;
    if (item.contains("about") && !item["about"].is_string()) return false;
    width = std::max(width, item["name"].get_ref<const std::string&>().size());
  }
  for (const auto& item : list) {
    const auto& name = item["name"].get_ref<const std::string&>();
    std::cout << "  " << name;
    if (item.contains("about"))
      std::cout << std::string(width - name.size() + 2, ' ') << item["about"].get<std::string>();
    std::cout << "\n";
  }
  return true;
}

int help(const std::string& socket) {
  printUsage(std::cout);
  std::cout << "\nSocket: " << socket << "\n";
  std::string answer;
  try {
    answer = call(socket, requestLine("help", nlohmann::ordered_json::array()));
  } catch (const Failure& failure) {
    std::cout << "\nThe app’s methods are listed here while it runs. " << failure.message << "\n";
    return kAnswered;
  }
  std::cout << "\nMethods of the running app:\n" << std::flush;
  if (!printMethodList(answer)) printAnswer(answer);
  return kAnswered;
}

// --- -o FILE ----------------------------------------------------------------

// Reads the answer as it arrives; with a file, its picture or video goes
// there and the rest of the answer is printed.
int readAndPrint(int fd, const std::optional<std::string>& file) {
  cli::AnswerOptions options;
  options.file = file;
  options.indent = ::isatty(STDOUT_FILENO) != 0;
  options.onWaiting = [] {
    if (::isatty(STDERR_FILENO)) std::cerr << kWaitingLine << std::endl;
  };
  const cli::AnswerOutcome outcome = cli::readAnswer(fd, std::move(options), std::cout, std::cerr);
  ::close(fd);
  switch (outcome) {
    case cli::AnswerOutcome::answered:
      return kAnswered;
    case cli::AnswerOutcome::cantWrite:
      return kCantCreate;
    case cli::AnswerOutcome::cutOff:
      return kUnreachable;
    default:
      return kAnsweredError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = quorvel::agent::agentSocketPath();
  quorvel::core::CommandLine line;
  try {
    line = quorvel::core::parseCommandLine(optionDefinitions(), {argv + 1, argv + argc});
  } catch (const quorvel::core::UsageError& error) {
    return quorvel::core::usageFailure("quorvel", error.what());
  }
  if (line.has("help")) {
    printUsage(std::cout);
    return kAnswered;
  }
  if (line.has("version")) {
    auto version = quorvel::core::bundleVersion();
    if (!version) {
      std::cerr << "quorvel: can’t read the version from " << quorvel::core::bundleDir()
                << "/Resources/info.json\n";
      return EX_SOFTWARE;
    }
    std::cout << "quorvel " << *version << "\n";
    return kAnswered;
  }
  const std::optional<std::string> output = line.value("output");
  if (output && output->empty())
    return quorvel::core::usageFailure("quorvel", "-o needs a FILE to write");
  const auto& operands = line.operands;
  if (operands.empty()) return quorvel::core::usageFailure("quorvel", "no METHOD given");
  if (operands.size() > 2)
    return quorvel::core::usageFailure("quorvel", "unexpected argument " + operands[2]);
  const std::string method = operands[0];
  if (operands.size() == 1 && method == "help" && !output) return help(socket);
  if (method.empty()) {
    std::cerr << "quorvel: METHOD can’t be empty.\n";
    return kUsage;
  }

  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  if (operands.size() == 2) {
    const std::string& text = operands[1];
    // Checked before parsing: values nested this deep overflow the stack
    // when they are written out or destroyed.
    if (quorvel::agent::jsonNestingDepth(text) > quorvel::agent::kMaxJsonDepth) {
      std::cerr << "quorvel: PARAMS_JSON nests arrays and objects more than "
                << quorvel::agent::kMaxJsonDepth << " levels deep, more than Quorvel accepts.\n";
      return kUsage;
    }
    params = nlohmann::ordered_json::parse(text, nullptr, false);
    if (params.is_discarded()) {
      std::cerr << "quorvel: PARAMS_JSON isn’t valid JSON: " << text
                << "\nGive one JSON value, for example '[]' or '[\"some text\", 3]'.\n";
      return kUsage;
    }
  }

  std::string request;
  try {
    request = requestLine(method, params);
  } catch (const Json::exception&) {
    std::cerr << "quorvel: METHOD and PARAMS_JSON must be UTF-8 text.\n";
    return kUsage;
  }
  try {
    return readAndPrint(sendRequest(socket, request), output);
  } catch (const Failure& failure) {
    std::cerr << "quorvel: " << failure.message << "\n";
    return failure.status;
  }
}
