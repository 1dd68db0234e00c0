// The shell's menus and consent alert with the German catalog of the build's
// bundle: the same calls the running application makes, no display needed.
#include <gtest/gtest.h>
#include <libintl.h>
#include <stdlib.h>

#include <clocale>
#include <set>
#include <string>

#include "agent/MessagesConsent.h"
#include "app/MenuCommands.h"
#include "core/Translations.h"

namespace quorvel::app {
namespace {

// Walks the model depth first and gathers the labels of items, sections and submenus into one set,
// so the test can ask for a label without knowing where it sits. A label that occurs twice is kept
// once.
void collectLabels(GMenuModel* model, std::set<std::string>& labels) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    char* label = nullptr;
    // The "s" format hands out a newly allocated string, which is why it is freed after the set
    // has copied it. An item without a label, such as a plain section, makes the call return
    // false.
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      labels.insert(label);
      g_free(label);
    }
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      // The link comes with a reference of its own, dropped after the recursion, or null when the
      // item has no such link.
      if (GMenuModel* child = g_menu_model_get_item_link(model, i, link)) {
        collectLabels(child, labels);
        g_object_unref(child);
      }
    }
  }
}

class MenuTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GNU gettext prefers LANGUAGE to LC_ALL, so a value from the tester's shell would choose
    // another catalog. An empty one is ignored.
    setenv("LANGUAGE", "", 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // The empty name makes setlocale read the variables set above, so it has to come after them.
    ASSERT_TRUE(std::setlocale(LC_ALL, ""))
        << "de_DE.UTF-8 is not generated (scripts/setup does it)";
    bindtextdomain(core::kTextDomain, (std::string(QUORVEL_BUNDLE_DIR) + "/share/locale").c_str());
    bind_textdomain_codeset(core::kTextDomain, "UTF-8");
    textdomain(core::kTextDomain);
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(MenuTranslationTest, BothMenusSpeakGerman) {
  for (GMenuModel* model : {buildPopoverModel(), buildMenuModel()}) {
    std::set<std::string> labels;
    collectLabels(model, labels);
    g_object_unref(model);
    for (const char* german :
         {"Neue Unterhaltung", "Aus Nachrichten importieren…", "Bild speichern…",
          "Nächste Unterhaltung", "Über Quorvel", "Quorvel beenden"})
      EXPECT_TRUE(labels.count(german)) << german;
    // Both checks run for each model in turn, so an English label left in one menu can't hide
    // behind the other.
    for (const char* english : {"New Conversation", "About Quorvel", "Quit Quorvel", "Find…"})
      EXPECT_FALSE(labels.count(english)) << english << " left in English";
  }
}

TEST_F(MenuTranslationTest, ConsentAlertSpeaksGerman) {
  const core::Alert alert = agent::MessagesConsent::alert();
  EXPECT_EQ(alert.message, "Agenten das Lesen von Nachrichten erlauben?");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0], "Erlauben");
  EXPECT_EQ(alert.buttons[1], "Nicht erlauben");
}

}  // namespace
}  // namespace quorvel::app
