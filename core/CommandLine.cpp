/*
 * Splits a tool's arguments into options and operands against a table of definitions, and lays out
 * help text from the same table. The parser walks the words once and records each use under the
 * option's long name, so the lookups find it whichever way it was written. It throws at the first
 * mistake, so a caller gets either a complete result or none.
 */
#include "core/CommandLine.h"

#include <algorithm>
#include <cstdio>

namespace quorvel::core {

bool CommandLine::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(),
                     [&](const OptionUse& use) { return use.name == name; });
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
  // Searched from the back, so "--output=a --output=b" gives "b". A flag that was given yields an
  // empty string, which differs from none.
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->name == name) return it->value;
  return std::nullopt;
}

std::vector<std::string> CommandLine::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& use : options)
    if (use.name == name) found.push_back(use.value);
  return found;
}

namespace {

const OptionDefinition* byName(const std::vector<OptionDefinition>& definitions,
                               std::string_view name) {
  for (const auto& definition : definitions)
    if (definition.name == name) return &definition;
  return nullptr;
}

const OptionDefinition* byLetter(const std::vector<OptionDefinition>& definitions, char letter) {
  // A definition without a letter holds 0; the first test keeps a NUL character inside a word from
  // matching it.
  for (const auto& definition : definitions)
    if (definition.letter != 0 && definition.letter == letter) return &definition;
  return nullptr;
}

// How the option is named in messages: as the person wrote it.
std::string shown(const OptionDefinition& definition, bool asLetter) {
  return asLetter ? std::string("-") + definition.letter : "--" + definition.name;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<OptionDefinition>& definitions,
                             const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Reached only where a new word starts: a "--" right after an option that needs a value has
    // already been taken as that value.
    if (arg == "--") {
      line.operands.insert(line.operands.end(), args.begin() + static_cast<long>(i) + 1,
                           args.end());
      break;
    }
    // The size test sends the empty word and a lone "-" to the operands, and makes arg[1] readable
    // below.
    if (arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      // In "--output=a=b" the first '=' is at 8, so the name is the 6 characters from 2 and the
      // value is "a=b". Without '=', npos as the length takes the rest of the word.
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      const OptionDefinition* definition = byName(definitions, name);
      if (!definition) throw UsageError("unknown option --" + name);
      if (definition->value.empty()) {
        if (equals != std::string::npos) throw UsageError("option --" + name + " takes no value");
        line.options.push_back({definition->name, ""});
      } else if (equals != std::string::npos) {
        line.options.push_back({definition->name, arg.substr(equals + 1)});
      } else {
        if (i + 1 >= args.size())
          throw UsageError("option --" + name + " needs a " + definition->value);
        // The next word is the value even if it begins with a dash; ++i keeps the outer loop from
        // reading it again.
        line.options.push_back({definition->name, args[++i]});
      }
      continue;
    }
    // One or more letters: flags may share a dash; a letter that takes a
    // value takes the rest of the word, or the next word.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionDefinition* definition = byLetter(definitions, arg[k]);
      if (!definition) throw UsageError(std::string("unknown option -") + arg[k]);
      if (definition->value.empty()) {
        line.options.push_back({definition->name, ""});
        continue;
      }
      // If v is a flag and o takes a value, "-vofile" records v, then gives "file" to o and ends
      // the word. An '=' here is part of the value.
      if (k + 1 < arg.size()) {
        line.options.push_back({definition->name, arg.substr(k + 1)});
      } else {
        if (i + 1 >= args.size())
          throw UsageError("option " + shown(*definition, true) + " needs a " + definition->value);
        line.options.push_back({definition->name, args[++i]});
      }
      break;
    }
  }
  return line;
}

std::string formatOptions(const std::vector<OptionDefinition>& definitions) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  // The first pass builds the left column and finds its width, the second pads to it plus two.
  // With "-h, --help" (10) and "-V, --version" (13), the first gets 13 - 10 + 2 = 5 spaces.
  for (const auto& definition : definitions) {
    std::string head = definition.letter ? std::string("-") + definition.letter + ", " : "    ";
    head += "--" + definition.name;
    if (!definition.value.empty()) head += "=" + definition.value;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string text;
  for (std::size_t i = 0; i < definitions.size(); ++i)
    text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + definitions[i].help +
            "\n";
  return text;
}

OptionDefinition helpOption() { return {"help", 'h', "", "show this help and exit"}; }
OptionDefinition versionOption() { return {"version", 'V', "", "show the version and exit"}; }

std::string formatExitStatus(const std::vector<ExitStatusEntry>& entries) {
  std::string text = "Exit status:\n";
  for (const auto& entry : entries) {
    std::string code = std::to_string(entry.status);
    // "0" gets four spaces and "64" three, so the meanings line up. Capping the size at 4 keeps
    // the unsigned subtraction from wrapping and leaves at least one space.
    text += "  " + code + std::string(5 - std::min<std::size_t>(code.size(), 4), ' ') +
            entry.meaning + "\n";
  }
  return text;
}

int usageFailure(std::string_view program, std::string_view message) {
  // A string_view need not end in a NUL, so each length goes along as the precision.
  std::fprintf(stderr, "%.*s: %.*s\nTry '%.*s --help' for more information.\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(message.size()),
               message.data(), static_cast<int>(program.size()), program.data());
  return EX_USAGE;
}

}  // namespace quorvel::core
