// The tools' option parser: every way GNU tools accept an option, and the
// mistakes it refuses.
#include <gtest/gtest.h>

#include "core/CommandLine.h"

namespace quorvel::core {
namespace {

// Runs the option parser and the two help formatters over one small table of options. Accepted
// command lines are flattened by shape into a single string, so each case is one line to compare,
// while refused ones are caught as UsageError and matched on the message. The same table then
// feeds the help text, so changing an entry here affects all three tests.
const std::vector<OptionDefinition> kDefinitions = {
    {"output", 'o', "FILE", "write to FILE"},
    {"json", 0, "", "as JSON"},
    {"all", 'a', "", "everything"},
    helpOption(),
};

// Options come first in the order given, then "|", then the operands: "-ah x" gives "all= help= |
// x". A flag shows an empty value, just as "--output=" does.
std::string shape(const CommandLine& line) {
  std::string text;
  for (const auto& use : line.options) text += use.name + "=" + use.value + " ";
  text += "|";
  for (const auto& operand : line.operands) text += " " + operand;
  return text;
}

TEST(CommandLine, AcceptsOptionsAnywhereInEveryForm) {
  // In "-aoout" the flag a is taken first, then o claims the rest of the word, "out", as its
  // value. A lone "-" is an operand, and "--" itself is dropped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"render", "-o", "a.png", "[1]"}, "output=a.png | render [1]"},
      {{"render", "[1]", "-oa.png"}, "output=a.png | render [1]"},
      {{"--output=a.png", "render"}, "output=a.png | render"},
      {{"--output", "a.png", "render"}, "output=a.png | render"},
      {{"--output=", "render"}, "output= | render"},
      {{"-ah", "x"}, "all= help= | x"},
      {{"-aoout", "x"}, "all= output=out | x"},
      {{"-o", "-a"}, "output=-a |"},  // a value may look like an option
      {{"x", "--", "--json", "-a"}, "| x --json -a"},
      {{"-", "--json"}, "json= | -"},
      {{"--json", "--json", "-o", "1", "-o", "2"}, "json= json= output=1 output=2 |"},
  };
  for (const auto& [args, expected] : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    SCOPED_TRACE(what);
    EXPECT_EQ(shape(parseCommandLine(kDefinitions, args)), expected);
  }
  // For a repeated option value gives the last one, here "2", while values keeps them all in
  // order.
  const CommandLine line = parseCommandLine(kDefinitions, {"-o", "1", "--output=2", "x"});
  EXPECT_EQ(line.value("output"), "2");
  EXPECT_EQ(line.values("output"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(line.value("json"));
  EXPECT_FALSE(line.has("help"));
}

TEST(CommandLine, RefusesWhatItDoesNotKnowInOneLine) {
  // The message names the option as it was typed, long or short, and for joined letters only the
  // one at fault: "-ax" complains of -x.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"--out", "x"}, "unknown option --out"},  // no guessing from prefixes
      {{"-x"}, "unknown option -x"},
      {{"-ax"}, "unknown option -x"},
      {{"--json=yes"}, "option --json takes no value"},
      {{"x", "--output"}, "option --output needs a FILE"},
      {{"x", "-o"}, "option -o needs a FILE"},
      {{"-ao"}, "option -o needs a FILE"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    try {
      parseCommandLine(kDefinitions, args);
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(CommandLine, HelpLinesAreAligned) {
  // The longest entry, "-o, --output=FILE", sets the column where the descriptions start.
  EXPECT_EQ(formatOptions(kDefinitions),
            "  -o, --output=FILE  write to FILE\n"
            "      --json         as JSON\n"
            "  -a, --all          everything\n"
            "  -h, --help         show this help and exit\n");
  EXPECT_EQ(formatExitStatus({{0, "done"}, {64, "bad usage"}, {130, "cancelled"}}),
            "Exit status:\n  0    done\n  64   bad usage\n  130  cancelled\n");
}

}  // namespace
}  // namespace quorvel::core
