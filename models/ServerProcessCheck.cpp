/*
 * Answers questions about a process by reading /proc afresh on each call, keeping no state in
 * between. Small parsers turn the text there into stat fields, uids, socket inodes and listener
 * rows, and the exported functions combine them. Ownership is settled first, an identity is built
 * on it, and the strictest check puts the listener test between two identity reads. A socket is
 * tied to a process through its inode number, which both the /proc/net tables and the links under
 * /proc/PID/fd give. Unreadable or malformed input leads to an empty result, a skipped entry or a
 * refusal.
 */
#include "models/ServerProcessCheck.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace ostrevo::models {

namespace {

std::string procPath(std::int32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The fields after the command name, which may itself hold spaces and ')'.
std::optional<std::vector<std::string>> statFields(std::int32_t pid) {
  const auto text = readText(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  // The last ')' closes the name: "7 (a) b) S 1" yields "S" and "1". Field n of the whole line
  // therefore sits at index n - 3 here.
  const size_t end = text->rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Every uid of the process (real, effective, saved, file system) is ours.
std::optional<bool> runsAsUs(std::int32_t pid) {
  const auto text = readText(procPath(pid, "status"));
  if (!text) return std::nullopt;
  const size_t at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // at is the newline before "Uid:", so the search for the line's end must start one past it. If
  // no newline follows, the computed count is huge and substr cuts it to what is left.
  std::istringstream line(text->substr(at + 5, text->find('\n', at + 1) - at - 5));
  const uid_t us = ::geteuid();
  int count = 0;
  for (unsigned long uid; line >> uid; ++count)
    if (uid != us) return false;
  // Without this, a Uid line holding no number would pass the loop unchallenged and count as ours.
  if (count == 0) return std::nullopt;
  return true;
}

// Works digit by digit and refuses signs, spaces and a "0x" prefix: "1F90" in base 16 goes 1, 31,
// 505, 8080. Empty text gives nothing, which callers can tell apart from a real 0.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

struct Listener {
  std::string address;  // as the table writes it: "0100007F" is 127.0.0.1
  int port = 0;
  std::uint64_t inode = 0;
};

// The listening sockets of one /proc/net table.
std::vector<Listener> listeners(const char* table) {
  std::vector<Listener> found;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  constexpr std::string_view kListen = "0A";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The tenth token is the inode; later columns are ignored. The queue pair and the timer pair
    // are each joined by a colon, so each counts as one token.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (state != kListen) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto port = parseUnsigned(std::string_view(local).substr(colon + 1), 16);
    const auto number = parseUnsigned(inode, 10);
    if (port && number && *port <= 65535)
      found.push_back({local.substr(0, colon), static_cast<int>(*port), *number});
  }
  return found;
}

std::vector<Listener> allListeners() {
  auto found = listeners("/proc/net/tcp");
  for (auto& more : listeners("/proc/net/tcp6")) found.push_back(std::move(more));
  return found;
}

// Inodes of the sockets among the process's descriptors.
std::optional<std::set<std::uint64_t>> socketInodes(std::int32_t pid) {
  // A descriptor directory that cannot be opened gives nothing, while a readable one without
  // sockets gives an empty set.
  const std::string dir = procPath(pid, "fd");
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return std::nullopt;
  std::set<std::uint64_t> inodes;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor may be closed between the listing and this read; its link is then gone and the
    // entry is skipped. Past this line the text has at least one character, which back() below
    // relies on.
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (text.substr(0, kPrefix.size()) != kPrefix || text.back() != ']') continue;
    // "socket:[12345]" has 14 characters; taking off the 8 of the prefix and the closing bracket
    // leaves the 5 digits.
    if (auto inode =
            parseUnsigned(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), 10))
      inodes.insert(*inode);
  }
  ::closedir(listing);
  return inodes;
}

}  // namespace

ProcessOwnership processOwnership(std::int32_t pid) {
  // kill gives 0 and negative numbers a meaning of their own, addressing process groups, so they
  // must not reach the probe below.
  if (pid < 1) return ProcessOwnership::gone;
  if (::kill(pid, 0) != 0)
    return errno == EPERM ? ProcessOwnership::otherUser : ProcessOwnership::gone;
  const auto fields = statFields(pid);
  if (fields && !fields->empty() && (*fields)[0] == "Z") return ProcessOwnership::gone;
  // Root may signal anyone: the uids decide.
  const auto ours = runsAsUs(pid);
  // The uids could not be read, either because the process ended since the first probe or for
  // another reason. A second probe tells these apart: ESRCH means gone, and everything else is
  // reported as another user's.
  if (!ours)
    return ::kill(pid, 0) != 0 && errno == ESRCH ? ProcessOwnership::gone
                                                 : ProcessOwnership::otherUser;
  return *ours ? ProcessOwnership::ours : ProcessOwnership::otherUser;
}

bool runsAsOurs(std::int64_t pid) {
  // The range is checked before the cast, since narrowing could turn a large number into a valid
  // pid: 4294967297 would become 1.
  if (pid < 1 || pid > INT32_MAX) return false;
  return processOwnership(static_cast<std::int32_t>(pid)) == ProcessOwnership::ours;
}

std::optional<ProcessIdentity> ownProcessIdentity(std::int32_t pid) {
  if (processOwnership(pid) != ProcessOwnership::ours) return std::nullopt;
  const auto fields = statFields(pid);
  // Field 22 overall is the 20th after the command name (state is field 3).
  if (!fields || fields->size() < 20) return std::nullopt;
  const auto start = parseUnsigned((*fields)[19], 10);
  char target[4096];
  const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target);
  // readlink does not report truncation, so a result that fills the whole buffer may be cut short
  // and is refused.
  if (!start || n <= 0 || n == static_cast<ssize_t>(sizeof target)) return std::nullopt;
  ProcessIdentity identity{pid, std::string(target, static_cast<size_t>(n)), *start};
  // Read twice around the stat: a pid that changed hands in between is not trusted.
  if (processOwnership(pid) != ProcessOwnership::ours) return std::nullopt;
  return identity;
}

bool holdsListeners(std::int32_t pid, int port) {
  if (port < 1 || port > 65535) return false;
  std::set<std::uint64_t> listening;
  // Collects the inodes from both tables first, so that one listener on the port belonging to
  // someone else, say on IPv6 alone, is enough to fail the check below.
  for (const auto& listener : allListeners())
    if (listener.port == port) listening.insert(listener.inode);
  if (listening.empty()) return false;
  const auto held = socketInodes(pid);
  if (!held) return false;
  for (const auto inode : listening)
    if (!held->count(inode)) return false;
  return true;
}

std::optional<int> loopbackListeningPort(std::int32_t pid) {
  const auto held = socketInodes(pid);
  if (!held) return std::nullopt;
  std::set<int> ports;
  for (const auto& listener : listeners("/proc/net/tcp"))
    if (listener.address == "0100007F" && held->count(listener.inode)) ports.insert(listener.port);
  if (ports.size() != 1) return std::nullopt;
  return *ports.begin();
}

bool isVerifiedServer(const ProcessIdentity& expected, int port) {
  // The start time tells runs apart: if the number now belongs to a later run of the same
  // executable, pid and path match but the start time differs, and the answer is false.
  const auto now = ownProcessIdentity(expected.pid);
  if (!now || *now != expected) return false;
  if (!holdsListeners(expected.pid, port)) return false;
  // The descriptors were read after the identity: make sure the pid was the
  // same process throughout.
  const auto after = ownProcessIdentity(expected.pid);
  return after && *after == expected;
}

}  // namespace ostrevo::models
