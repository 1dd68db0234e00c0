#include "core/CommandLine.h"

#include <algorithm>
#include <cstdio>

namespace quorvel::core {

bool CommandLine::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(),
                     [&](const OptionUse& use) { return use.name == name; });
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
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

const OptionSpec* byName(const std::vector<OptionSpec>& specs, std::string_view name) {
  for (const auto& spec : specs)
    if (spec.name == name) return &spec;
  return nullptr;
}

const OptionSpec* byLetter(const std::vector<OptionSpec>& specs, char letter) {
  for (const auto& spec : specs)
    if (spec.letter != 0 && spec.letter == letter) return &spec;
  return nullptr;
}

// How the option is named in messages: as the person wrote it.
std::string shown(const OptionSpec& spec, bool asLetter) {
  return asLetter ? std::string("-") + spec.letter : "--" + spec.name;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<OptionSpec>& specs,
                             const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      line.operands.insert(line.operands.end(), args.begin() + static_cast<long>(i) + 1,
                           args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      const OptionSpec* spec = byName(specs, name);
      if (!spec) throw UsageError("unknown option --" + name);
      if (spec->value.empty()) {
        if (equals != std::string::npos) throw UsageError("option --" + name + " takes no value");
        line.options.push_back({spec->name, ""});
      } else if (equals != std::string::npos) {
        line.options.push_back({spec->name, arg.substr(equals + 1)});
      } else {
        if (i + 1 >= args.size()) throw UsageError("option --" + name + " needs a " + spec->value);
        line.options.push_back({spec->name, args[++i]});
      }
      continue;
    }
    // One or more letters: flags may share a dash; a letter that takes a
    // value takes the rest of the word, or the next word.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionSpec* spec = byLetter(specs, arg[k]);
      if (!spec) throw UsageError(std::string("unknown option -") + arg[k]);
      if (spec->value.empty()) {
        line.options.push_back({spec->name, ""});
        continue;
      }
      if (k + 1 < arg.size()) {
        line.options.push_back({spec->name, arg.substr(k + 1)});
      } else {
        if (i + 1 >= args.size())
          throw UsageError("option " + shown(*spec, true) + " needs a " + spec->value);
        line.options.push_back({spec->name, args[++i]});
      }
      break;
    }
  }
  return line;
}

std::string formatOptions(const std::vector<OptionSpec>& specs) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& spec : specs) {
    std::string head = spec.letter ? std::string("-") + spec.letter + ", " : "    ";
    head += "--" + spec.name;
    if (!spec.value.empty()) head += "=" + spec.value;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string text;
  for (std::size_t i = 0; i < specs.size(); ++i)
    text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + specs[i].help + "\n";
  return text;
}

OptionSpec helpOption() { return {"help", 'h', "", "show this help and exit"}; }
OptionSpec versionOption() { return {"version", 'V', "", "show the version and exit"}; }

std::string formatExitStatus(const std::vector<ExitStatusEntry>& entries) {
  std::string text = "Exit status:\n";
  for (const auto& entry : entries) {
    std::string code = std::to_string(entry.status);
    text += "  " + code + std::string(5 - std::min<std::size_t>(code.size(), 4), ' ') +
            entry.meaning + "\n";
  }
  return text;
}

int usageFailure(std::string_view program, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\nTry '%.*s --help' for more information.\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(message.size()),
               message.data(), static_cast<int>(program.size()), program.data());
  return EX_USAGE;
}

}  // namespace quorvel::core
