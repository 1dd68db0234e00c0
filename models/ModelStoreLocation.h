// Where the shared model store lives on this machine.
//
// A caller-named folder wins. Otherwise the maker's shared group container is
// used when the running program is signed by the maker's team and entitled to
// that group; everything else falls back to a per-user folder. Linux has no
// code signing, so there the running program has no signing facts and the
// fallback is $XDG_DATA_HOME/Ostrevo/Models (~/.local/share when the variable
// is unset or not absolute). The group rule itself stays a pure function of
// signing facts, ready for a platform that has them.
//
// Nothing here fails and nothing is created: the store makes its root on
// first write.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevo::models::ModelStoreLocation {

enum class Kind { override, groupContainer, applicationSupport };

// "override", "groupContainer", "applicationSupport"; anything else is no Kind.
std::string_view rawValue(Kind kind);
std::optional<Kind> kindFromRawValue(std::string_view raw);

struct Resolved {
  std::filesystem::path root;
  Kind kind;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

inline constexpr std::string_view teamIdentifier = "ZQ4R7LMK2P";
inline constexpr std::string_view appGroupIdentifier = "ZQ4R7LMK2P.com.ostrevo.models";
inline constexpr std::string_view groupIdentifier = "group.com.ostrevo.models";

// What the platform says about the running program's signature.
struct SigningInfo {
  std::optional<std::string> teamIdentifier;
  nlohmann::json entitlements = nlohmann::json::object();  // absent counts as empty
};

// The platform services resolve consults, so tests can stand them in.
struct Environment {
  std::optional<SigningInfo> signing;  // nothing: signing information unreadable
  std::function<std::optional<std::filesystem::path>(const std::string& group)> groupContainer;
  std::optional<std::filesystem::path> applicationSupport;  // the per-user data folder
  std::filesystem::path home;
};

// This process on Linux: no signing facts, no group containers, the data
// folder from $XDG_DATA_HOME (absolute only) or ~/.local/share.
Environment currentEnvironment();

// The team identifier must be present and non-empty, group must begin with it
// and ".", and the entitlement "com.apple.security.application-groups" must be
// an array of strings containing group.
bool canUseAppGroup(const std::string& group, const SigningInfo& signing);
// The same rule for the running program (always false on Linux).
bool canUseAppGroup(const std::string& group);

Resolved resolve(const std::optional<std::filesystem::path>& overrideRoot, const std::string& group,
                 const Environment& environment);
Resolved resolve(const std::optional<std::filesystem::path>& overrideRoot,
                 const std::string& group = std::string(appGroupIdentifier));

}  // namespace ostrevo::models::ModelStoreLocation
