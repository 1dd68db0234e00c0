/*
 * Checks how the root folder for models is chosen: an explicit override comes first, then a shared
 * group container, then a folder under application support. The tests build signing facts and an
 * environment by hand, so home, folders and container lookup are plain data; the XDG test instead
 * changes the process's real variables. A refused group or an unavailable container is not an
 * error: resolution falls through to application support and reports that kind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "models/ModelStoreLocation.h"

namespace ostrevo::models {
namespace {

namespace L = ModelStoreLocation;
namespace fs = std::filesystem;

const std::string kGroup(L::appGroupIdentifier);

L::SigningInfo signedBy(std::optional<std::string> team, nlohmann::json groups) {
  L::SigningInfo info;
  info.teamIdentifier = std::move(team);
  // A null value leaves the entitlement key out altogether, which is how the "no entitlement" row
  // is made by passing nullptr.
  if (!groups.is_null()) info.entitlements["com.apple.security.application-groups"] = groups;
  return info;
}

L::Environment environmentWith(std::optional<L::SigningInfo> signing, bool containerAvailable) {
  L::Environment env;
  env.signing = std::move(signing);
  env.home = "/home/person";
  env.applicationSupport = fs::path("/home/person/.local/share");
  // The stub puts the requested group into the path it returns, so an expected root also proves
  // which group was asked for.
  env.groupContainer = [containerAvailable](const std::string& group) -> std::optional<fs::path> {
    if (!containerAvailable) return std::nullopt;
    return fs::path("/containers") / group;
  };
  return env;
}

TEST(ModelStoreLocation, CanUseAppGroup) {
  struct Case {
    const char* name;
    L::SigningInfo signing;
    std::string group;
    bool allowed;
  };
  // Braces build a JSON array even around one string. The "entitlement not an array" row passes
  // the bare string instead, so the right group name alone is not enough.
  const nlohmann::json entitled = {kGroup};
  const std::vector<Case> cases = {
      {"team and entitlement", signedBy("ZQ4R7LMK2P", entitled), kGroup, true},
      {"among other groups", signedBy("ZQ4R7LMK2P", {"ZQ4R7LMK2P.other", kGroup}), kGroup, true},
      {"no team", signedBy(std::nullopt, entitled), kGroup, false},
      {"empty team", signedBy("", entitled), kGroup, false},
      {"another team", signedBy("AAAAAAAAAA", {"AAAAAAAAAA.com.ostrevo.models"}), kGroup, false},
      {"prefix without the dot", signedBy("ZQ4R7LMK2P", {"ZQ4R7LMK2Pcom.ostrevo.models"}),
       "ZQ4R7LMK2Pcom.ostrevo.models", false},
      {"group. form", signedBy("ZQ4R7LMK2P", {std::string(L::groupIdentifier)}),
       std::string(L::groupIdentifier), false},
      {"no entitlement", signedBy("ZQ4R7LMK2P", nullptr), kGroup, false},
      {"entitled to another group", signedBy("ZQ4R7LMK2P", {"ZQ4R7LMK2P.other"}), kGroup, false},
      {"entitlement not an array", signedBy("ZQ4R7LMK2P", kGroup), kGroup, false},
      {"array with a non-string", signedBy("ZQ4R7LMK2P", {kGroup, 7}), kGroup, false},
  };
  // A group passes when it starts with the signing team plus a dot and is listed in an array made
  // up of strings. One stray number, as in the array ending in 7, spoils the whole list.
  for (const auto& c : cases) EXPECT_EQ(L::canUseAppGroup(c.group, c.signing), c.allowed) << c.name;
}

TEST(ModelStoreLocation, ResolveOutcomes) {
  const auto entitled = signedBy("ZQ4R7LMK2P", {kGroup});
  const L::Resolved fallback{"/home/person/.local/share/Ostrevo/Models",
                             L::Kind::applicationSupport};
  struct Case {
    const char* name;
    std::optional<fs::path> overrideRoot;
    std::string group;
    L::Environment env;
    L::Resolved expected;
  };
  const std::vector<Case> cases = {
      {"override wins over an available group",
       fs::path("/data/./models//store/"),
       kGroup,
       environmentWith(entitled, true),
       {"/data/models/store", L::Kind::override}},
      {"entitled and signed by the team",
       std::nullopt,
       kGroup,
       environmentWith(entitled, true),
       {"/containers/ZQ4R7LMK2P.com.ostrevo.models/Models", L::Kind::groupContainer}},
      {"no container returned", std::nullopt, kGroup, environmentWith(entitled, false), fallback},
      {"no signing information", std::nullopt, kGroup, environmentWith(std::nullopt, true),
       fallback},
      {"signed without a team", std::nullopt, kGroup,
       environmentWith(signedBy(std::nullopt, {kGroup}), true), fallback},
      {"signed by another team", std::nullopt, kGroup,
       environmentWith(signedBy("AAAAAAAAAA", {kGroup}), true), fallback},
      {"group. form", std::nullopt, std::string(L::groupIdentifier),
       environmentWith(signedBy("ZQ4R7LMK2P", {std::string(L::groupIdentifier)}), true), fallback},
  };
  for (const auto& c : cases)
    EXPECT_EQ(L::resolve(c.overrideRoot, c.group, c.env), c.expected) << c.name;

  // Without an application support folder the path is built from home: /home/person plus
  // .local/share, which gives the same fallback as before.
  auto noSupport = environmentWith(std::nullopt, false);
  noSupport.applicationSupport.reset();
  EXPECT_EQ(L::resolve(std::nullopt, kGroup, noSupport), fallback);
}

TEST(ModelStoreLocation, ThisProcessUsesTheXdgDataFolder) {
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  // The variables change between the calls below, so resolve has to read them anew each time
  // instead of keeping its first answer.
  EXPECT_EQ(L::resolve(std::nullopt),
            (L::Resolved{"/srv/data/Ostrevo/Models", L::Kind::applicationSupport}));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG_DATA_HOME is ignored as if unset, as the next check without the variable shows
  // by giving the same root.
  EXPECT_EQ(L::resolve(std::nullopt).root, fs::path("/home/tester/.local/share/Ostrevo/Models"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(L::resolve(std::nullopt).root, fs::path("/home/tester/.local/share/Ostrevo/Models"));
  EXPECT_FALSE(L::canUseAppGroup(kGroup));
  EXPECT_EQ(L::resolve(fs::path("/x/../y")), (L::Resolved{"/y", L::Kind::override}));
}

TEST(ModelStoreLocation, KindRawValues) {
  // A round trip would still pass if both directions were renamed together, so one spelling is
  // also pinned as a literal below. Unknown text gives no kind, not a default one.
  for (auto kind : {L::Kind::override, L::Kind::groupContainer, L::Kind::applicationSupport})
    EXPECT_EQ(L::kindFromRawValue(L::rawValue(kind)), kind);
  EXPECT_EQ(L::rawValue(L::Kind::applicationSupport), "applicationSupport");
  EXPECT_FALSE(L::kindFromRawValue("Override"));
  EXPECT_FALSE(L::kindFromRawValue(""));
}

}  // namespace
}  // namespace ostrevo::models
