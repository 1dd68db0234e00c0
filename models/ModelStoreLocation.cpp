/*
 * Chooses the store's root by trying three sources in order and reports which one won, without
 * creating the folder. resolve works on an Environment, a bundle of platform facts that
 * currentEnvironment gathers afresh on each call from environment variables and the password
 * database. canUseAppGroup is the gate to the second source, the group container; when the gate or
 * the container lookup yields nothing, control falls through to the per-user folder.
 */
#include "models/ModelStoreLocation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "models/EnumTexts.h"
#include "models/FilePrimitives.h"
#include "models/ModelManifest.h"

namespace fs = std::filesystem;

namespace ostrevo::models::ModelStoreLocation {

namespace {

constexpr EnumText<Kind> kKindNames[] = {
    {Kind::override, "override"},
    {Kind::groupContainer, "groupContainer"},
    {Kind::applicationSupport, "applicationSupport"},
};

fs::path homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  // The strings in entry point into buffer, so the path must be built from pw_dir before buffer
  // goes away. getpwuid_r returns 0 with a null found when the user has no record, hence both
  // checks.
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

}  // namespace

std::string_view rawValue(Kind kind) { return textOf(kKindNames, kind); }

std::optional<Kind> kindFromRawValue(std::string_view raw) { return valueOfText(kKindNames, raw); }

Environment currentEnvironment() {
  Environment environment;
  environment.home = homeDirectory();
  environment.groupContainer = [](const std::string&) { return std::optional<fs::path>(); };
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/')
    environment.applicationSupport = fs::path(data);
  else
    environment.applicationSupport = environment.home / ".local/share";
  return environment;
}

bool canUseAppGroup(const std::string& group, const SigningInfo& signing) {
  if (!signing.teamIdentifier || signing.teamIdentifier->empty()) return false;
  // The appended "." keeps team "ABC" from matching a group such as "ABCD.models".
  if (!group.starts_with(*signing.teamIdentifier + ".")) return false;
  if (!signing.entitlements.is_object()) return false;
  const auto groups = signing.entitlements.find("com.apple.security.application-groups");
  if (groups == signing.entitlements.end() || !groups->is_array()) return false;
  bool contains = false;
  // The loop runs to the end even after a match, since one later non-string item rejects the whole
  // list.
  for (const auto& item : *groups) {
    if (!item.is_string()) return false;  // not an array of strings at all
    if (canonicallyEqual(item.get<std::string>(), group)) contains = true;
  }
  return contains;
}

bool canUseAppGroup(const std::string& group) {
  const auto signing = currentEnvironment().signing;
  return signing && canUseAppGroup(group, *signing);
}

Resolved resolve(const std::optional<fs::path>& overrideRoot, const std::string& group,
                 const Environment& environment) {
  if (overrideRoot) return {standardized(*overrideRoot), Kind::override};
  if (environment.signing && canUseAppGroup(group, *environment.signing) &&
      environment.groupContainer) {
    if (auto container = environment.groupContainer(group))
      return {standardized(*container / "Models"), Kind::groupContainer};
  }
  // Linux's stand-in for a missing per-user data folder is the XDG default.
  const fs::path support = environment.applicationSupport ? *environment.applicationSupport
                                                          : environment.home / ".local/share";
  // With applicationSupport "/data" the root is "/data/Ostrevo/Models"; without it, home "/home/u"
  // gives "/home/u/.local/share/Ostrevo/Models".
  return {standardized(support / "Ostrevo" / "Models"), Kind::applicationSupport};
}

Resolved resolve(const std::optional<fs::path>& overrideRoot, const std::string& group) {
  return resolve(overrideRoot, group, currentEnvironment());
}

}  // namespace ostrevo::models::ModelStoreLocation
