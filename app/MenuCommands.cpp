/*
 * Turns one table of page commands into two menu models, the accelerators shown beside their items
 * and a set of key shortcuts. The command's word ties these together: menu items and accelerators
 * spell it into a detailed action name, while shortcuts pass it as the action's string argument,
 * so the page commands reach app.command with the same word by either route. Menus are built from
 * the inside out, each finished part being handed to its parent along with the caller's reference.
 * Actions are only named here, so they have to be registered on the application under these names.
 */
#include "app/MenuCommands.h"

#include <glib/gi18n.h>

#include <string>

namespace quorvel::app {

// Built on the first call and kept until the process ends, so the pointers taken from it stay
// valid. N_ only marks a title for translation; appendCommand looks the translation up when a menu
// is built.
const std::vector<PageCommand>& pageCommands() {
  // Shift+Tab arrives as ISO_Left_Tab on X11, so both names are bound.
  static const std::vector<PageCommand> commands = {
      {N_("New Conversation"), "new", {"<Control>n"}},
      {N_("Import from Messages…"), "import", {"<Control><Shift>i"}},
      {N_("Save Image…"), "save", {"<Control>s"}},
      {N_("Save Video…"), "video", {"<Control><Shift>s"}},
      {N_("Find…"), "find", {"<Control>f"}},
      {N_("Next Conversation"), "next", {"<Control>Tab"}},
      {N_("Previous Conversation"),
       "previous",
       {"<Control><Shift>Tab", "<Control><Shift>ISO_Left_Tab"}},
  };
  return commands;
}

namespace {

// For "new" this gives app.command::new, GIO's spelling for the action app.command with the string
// target "new".
std::string detailed(const char* word) { return std::string("app.command::") + word; }

// A word missing from the table adds no item and gives no warning, so a word changed there must be
// changed in both menu builders too.
void appendCommand(GMenu* section, const char* word) {
  for (const auto& command : pageCommands())
    if (std::string(command.word) == word)
      g_menu_append(section, _(command.title), detailed(word).c_str());
}

GMenu* section(std::initializer_list<const char*> words) {
  GMenu* menu = g_menu_new();
  for (const char* word : words) appendCommand(menu, word);
  return menu;
}

// Both take the caller's reference to the new part.
void addSection(GMenu* menu, GMenu* owned) {
  // The parent menu takes its own reference when the part is appended; the autoptr then drops the
  // caller's, which leaves the parent holding it.
  g_autoptr(GMenu) part = owned;
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
}

void addSubmenu(GMenu* bar, const char* title, GMenu* owned) {
  g_autoptr(GMenu) sections = owned;
  g_menu_append_submenu(bar, title, G_MENU_MODEL(sections));
}

// The items that set up where replies come from.
void appendModelItems(GMenu* menu) {
  g_menu_append(menu, _("Get Local Model…"), "app.get-local-model");
  g_menu_append(menu, _("Choose Model File…"), "app.choose-model-file");
#if QUORVEL_COMMAND_INSTALLER
  g_menu_append(menu, _("Install Command-Line Tool…"), "app.install-command");
#endif
}

// Both builders call this in every build; without self-updating it adds nothing, and the cast
// keeps the compiler quiet about the unused parameter.
void appendUpdatesItem(GMenu* menu) {
#if QUORVEL_SELF_UPDATE
  g_menu_append(menu, _("Check for Updates…"), "app.check-updates");
#else
  (void)menu;
#endif
}

GMenu* quitSection() {
  GMenu* quit = g_menu_new();
  g_menu_append(quit, _("Quit Quorvel"), "app.quit");
  return quit;
}

}  // namespace

GMenuModel* buildMenuModel() {
  GMenu* bar = g_menu_new();

  GMenu* app = g_menu_new();
  GMenu* about = g_menu_new();
  g_menu_append(about, _("About Quorvel"), "app.about");
  appendUpdatesItem(about);
  addSection(app, about);
  GMenu* settings = g_menu_new();
  appendModelItems(settings);
  addSection(app, settings);
  addSection(app, quitSection());
  addSubmenu(bar, "Quorvel", app);

  // No item here opens a second window: there is one window.
  GMenu* file = g_menu_new();
  addSection(file, section({"new", "import"}));
  addSection(file, section({"save", "video"}));
  addSubmenu(bar, _("File"), file);

  addSubmenu(bar, _("Edit"), section({"find"}));
  addSubmenu(bar, _("Window"), section({"next", "previous"}));
  return G_MENU_MODEL(bar);
}

// The word lists repeat those in buildMenuModel, so a new page command has to be added to both.
GMenuModel* buildPopoverModel() {
  GMenu* menu = g_menu_new();
  addSection(menu, section({"new", "import"}));
  addSection(menu, section({"save", "video"}));
  addSection(menu, section({"find"}));
  addSection(menu, section({"next", "previous"}));
  GMenu* app = g_menu_new();
  appendModelItems(app);
  appendUpdatesItem(app);
  g_menu_append(app, _("About Quorvel"), "app.about");
  addSection(menu, app);
  addSection(menu, quitSection());
  return G_MENU_MODEL(menu);
}

void setMenuAccels(GtkApplication* app) {
  for (const auto& command : pageCommands()) {
    // A copy, because GTK reads the keys up to a null pointer and the table's lists do not end in
    // one.
    std::vector<const char*> keys = command.keys;
    keys.push_back(nullptr);
    gtk_application_set_accels_for_action(app, detailed(command.word).c_str(), keys.data());
  }
  const char* quit[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit);
}

GtkEventController* makeCommandShortcuts() {
  GtkEventController* controller = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(controller), GTK_SHORTCUT_SCOPE_LOCAL);
  for (const auto& command : pageCommands()) {
    for (const char* key : command.keys) {
      GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(key);
      // A key GTK cannot parse is skipped, and the command's other keys still work.
      if (!trigger) continue;
      // The shortcut takes over the trigger and the action, and the controller takes over the
      // shortcut, so none of them is released here. The "s" wraps the word in a string variant.
      GtkShortcut* shortcut = gtk_shortcut_new_with_arguments(
          trigger, gtk_named_action_new("app.command"), "s", command.word);
      gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller), shortcut);
    }
  }
  GtkShortcut* quit = gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>q"),
                                       gtk_named_action_new("app.quit"));
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller), quit);
  return controller;
}

}  // namespace quorvel::app
