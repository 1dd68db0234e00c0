/*
 * Leaves a symbolic link to source in the first candidate directory that accepts one, and turns
 * the outcome into a single alert. A source that is not an executable regular file ends the call
 * before any directory is touched. Otherwise each link path is read first: a link already holding
 * source ends the walk, another link is removed and replaced, and anything else there makes the
 * walk move on. Errors from creating a directory or a link are not reported one by one; the
 * failure alert appears when no candidate worked.
 */
#include "agent/CommandLineToolInstaller.h"

#include <glib/gi18n.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace quorvel::agent {
namespace {

constexpr const char* kLinkName = "quorvel";

// Whole path components only: /home/ann is not inside /home/an.
bool inside(const std::string& path, const std::string& home) {
  if (home.empty()) return false;
  // Trailing slashes go, so "/home/an/" and "/home/an" compare alike; a lone "/" is kept and
  // handled below.
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  // With home "/home/an" (8 characters), "/home/ann" has 'n' at index 8 and fails, while
  // "/home/an/.local/bin" has '/' there.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool isExecutableFile(const std::string& path) {
  // stat follows links, and the regular-file test keeps out directories, whose execute bit only
  // means they can be entered.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The link's destination, or none when the path is not a symbolic link.
std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts long targets silently and adds no terminator, so a result that fills the
    // buffer may be incomplete. A 256-byte target is therefore read again with 512 bytes.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string format(const char* pattern, const std::string& value) {
  std::string text = pattern;
  auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

std::vector<std::string> commandLineToolCandidates(const std::string& home) {
  return {"/usr/local/bin", (std::filesystem::path(home) / ".local/bin").string()};
}

core::Alert installCommandLineTool(const std::string& source,
                                   const std::vector<std::string>& candidates,
                                   const std::string& home) {
  if (!isExecutableFile(source))
    return core::Alert{.message = _("The command isn’t in this copy of Quorvel."),
                       .informative = {},
                       .buttons = {}};

  std::optional<std::string> installed;
  for (const auto& dir : candidates) {
    if (inside(dir, home)) {
      // A failure here needs no handling of its own: symlink then fails too, and the next
      // candidate is tried.
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
    }
    const std::string link = (std::filesystem::path(dir) / kLinkName).string();
    if (auto destination = readLink(link)) {
      // Compared as text, so a link that reaches the same file by another spelling is replaced.
      if (*destination == source) {
        installed = link;
        break;
      }
      ::unlink(link.c_str());  // another copy's link: replaced by ours
    } else if (exists(link)) {
      continue;  // someone's own file or folder: never overwritten
    }
    if (::symlink(source.c_str(), link.c_str()) == 0) {
      installed = link;
      break;
    }
  }

  if (!installed)
    return core::Alert{.message = _("The command couldn’t be installed."),
                       .informative = format(_("Run it from inside the app instead:\n%@"), source),
                       .buttons = {}};

  std::string informative =
      format(_("It’s at %@. Try `quorvel help` in Terminal, or point an agent at it."), *installed);
  if (inside(*installed, home))
    informative +=
        std::string("\n\n") + _("If your shell can’t find it, add ~/.local/bin to your PATH.");
  return core::Alert{
      .message = _("The quorvel command is installed."), .informative = informative, .buttons = {}};
}

}  // namespace quorvel::agent
