// CommandLine: the option parser and the shared conventions of the project's
// command-line tools (quorvel, quorvel-messages, ostrevo-models).
//
// GNU style: options may come before, between or after the operands;
// "--name=value", "--name value", "-n value", "-nvalue" and grouped flags
// ("-ab") all work; "--" ends the options and a lone "-" is an operand.
// Unknown options, a missing value or a value given to a flag are usage
// errors. Exit statuses follow sysexits(3). Only the standard library here,
// so every tool can use it.
#pragma once

#include <sysexits.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

struct OptionDefinition {
  std::string name;   // the long name without dashes: "output"
  char letter = 0;    // the short name, or 0 for none
  std::string value;  // the value's name in the help ("FILE"); empty for a flag
  std::string help;   // one line for --help
};

struct OptionUse {
  std::string name;
  std::string value;  // empty for a flag
};

struct CommandLine {
  std::vector<OptionUse> options;  // in the order given
  std::vector<std::string> operands;

  bool has(std::string_view name) const;
  // The last value given for the option.
  std::optional<std::string> value(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
};

// A mistake in the command line; what() is one line without the program name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError.
CommandLine parseCommandLine(const std::vector<OptionDefinition>& definitions,
                             const std::vector<std::string>& args);

// The help's option lines: "  -o, --output=FILE  text", aligned.
std::string formatOptions(const std::vector<OptionDefinition>& definitions);

// The standard --help and --version entries, in every tool's words.
OptionDefinition helpOption();
OptionDefinition versionOption();

struct ExitStatusEntry {
  int status;
  std::string meaning;
};
// The help's "Exit status:" section.
std::string formatExitStatus(const std::vector<ExitStatusEntry>& entries);

// Prints "PROGRAM: MESSAGE" and "Try 'PROGRAM --help' for more information."
// on standard error and returns EX_USAGE.
int usageFailure(std::string_view program, std::string_view message);

}  // namespace quorvel::core
