#include <gtest/gtest.h>
#include <libintl.h>
#include <stdlib.h>

#include <algorithm>
#include <clocale>
#include <filesystem>

#include "core/Translations.h"

namespace quorvel::core {
namespace {

TEST(FormatText, PutsValuesByPosition) {
  struct Case {
    const char* pattern;
    std::vector<std::string> values;
    const char* expected;
  } cases[] = {
      {"Quorvel %1 is available; you have %2.",
       {"2.0", "1.0"},
       "Quorvel 2.0 is available; you have 1.0."},
      // A translation may put them the other way round.
      {"Sie haben %2, %1 ist da.", {"2.0", "1.0"}, "Sie haben 1.0, 2.0 ist da."},
      {"100%% sure, %1", {"yes"}, "100% sure, yes"},
      {"%3 stays", {"a"}, "%3 stays"},
      {"ends with %", {}, "ends with %"},
      // A value that looks like a placeholder is not expanded again.
      {"%1 and %2", {"%2", "b"}, "%2 and b"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatText(c.pattern, c.values), c.expected) << c.pattern;
}

TEST(PreferredLanguages, FollowsTheEnvironmentAsBcp47) {
  setenv("LANGUAGE", "", 1);
  setenv("LC_ALL", "de_AT.UTF-8@euro", 1);
  const auto tags = preferredLanguages();
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.front(), "de-AT");
  EXPECT_NE(std::find(tags.begin(), tags.end(), "de"), tags.end());
  for (const auto& tag : tags) {
    EXPECT_EQ(tag.find_first_of("_.@"), std::string::npos) << tag;
    EXPECT_NE(tag, "C");
  }
}

// The compiled German catalog in the build's bundle answers through the
// same calls the application makes.
TEST(Translations, GermanCatalogOfTheBundle) {
  const std::string dir = std::string(QUORVEL_BUNDLE_DIR) + "/share/locale";
  ASSERT_TRUE(std::filesystem::exists(dir + "/de/LC_MESSAGES/quorvel.mo")) << dir;
  setenv("LANGUAGE", "", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  ASSERT_TRUE(std::setlocale(LC_ALL, ""))
      << "de_DE.UTF-8 is not generated (scripts/setup does it)";
  bindtextdomain(kTextDomain, dir.c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  EXPECT_STREQ(dgettext(kTextDomain, "New Conversation"), "Neue Unterhaltung");
  EXPECT_STREQ(dgettext(kTextDomain, "Don’t Allow"), "Nicht erlauben");
  // An unknown text stays as written.
  EXPECT_STREQ(dgettext(kTextDomain, "Not a message of ours"), "Not a message of ours");
  // A sentence that arrives from elsewhere: known ones translated, the rest
  // as written, and an empty one not turned into the catalog's header.
  EXPECT_EQ(translated("No connection to the model host."), "Keine Verbindung zum Modell-Host.");
  EXPECT_EQ(translated("The update couldn’t be saved."),
            "Das Update konnte nicht gespeichert werden.");
  EXPECT_EQ(translated("The update feed couldn’t be read: x."),
            "The update feed couldn’t be read: x.");
  EXPECT_EQ(translated(""), "");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace quorvel::core
