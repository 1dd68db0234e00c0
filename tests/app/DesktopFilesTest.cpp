// The files the desktop reads about the application name it by one id: the
// desktop entry, the AppStream metainfo, the D-Bus service and the icons.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/QuorvelApp.h"

namespace {

namespace fs = std::filesystem;
const std::string kSource = QUORVEL_SOURCE_DIR "/app/";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string keyOf(const std::string& path, const char* group, const char* key) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) << path;
  char* value = g_key_file_get_string(file, group, key, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  g_key_file_free(file);
  return text;
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return "";
  return m[1];
}

TEST(DesktopFiles, EveryFileNamesTheApplicationId) {
  const std::string id = quorvel::app::kApplicationId;
  const std::string desktop = kSource + id + ".desktop";
  EXPECT_EQ(keyOf(desktop, "Desktop Entry", "StartupWMClass"), id);
  EXPECT_EQ(keyOf(desktop, "Desktop Entry", "Icon"), id);
  EXPECT_EQ(keyOf(desktop, "Desktop Entry", "DBusActivatable"), "true");

  const std::string metainfo = readText(QUORVEL_METAINFO);
  EXPECT_EQ(firstMatch(metainfo, "<id>([^<]*)</id>"), id);
  EXPECT_EQ(firstMatch(metainfo, "<launchable type=\"desktop-id\">([^<]*)</launchable>"),
            id + ".desktop");
  EXPECT_EQ(firstMatch(metainfo, "<dbus type=\"user\">([^<]*)</dbus>"), id);
  EXPECT_EQ(metainfo.find('@'), std::string::npos) << "a placeholder was left unfilled";

  // The bus runs Exec without a search path. (The installed file, with the
  // install's own prefix, is checked by scripts/test-package.)
  const std::string service = QUORVEL_BUILD_SERVICES_DIR "/" + id + ".service";
  EXPECT_EQ(keyOf(service, "D-BUS Service", "Name"), id);
  EXPECT_EQ(keyOf(service, "D-BUS Service", "Exec"),
            std::string(QUORVEL_BUNDLE_DIR "/Quorvel --gapplication-service"));

  // Both icons exist, and the symbolic one is a single colour, as symbolic
  // icons are recoloured by the theme.
  EXPECT_TRUE(fs::exists(kSource + id + ".svg"));
  const std::string symbolic = readText(kSource + id + "-symbolic.svg");
  std::set<std::string> colours;
  std::regex fill("fill=\"(#[0-9a-fA-F]+)\"");
  for (auto it = std::sregex_iterator(symbolic.begin(), symbolic.end(), fill);
       it != std::sregex_iterator(); ++it)
    colours.insert((*it)[1]);
  EXPECT_EQ(colours.size(), 1u);
  EXPECT_EQ(symbolic.find("Gradient"), std::string::npos);
}

}  // namespace
