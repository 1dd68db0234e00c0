/*
 * Defines the handlers behind the application's actions and the table that registers them. No
 * handler gets user data; those that need the window, alerts or updater reach them through
 * shell(). Results are shown as alerts whose answer arrives later in a callback, so a handler
 * returns before the person has replied. The model download passes through three such stages: the
 * offer, the install started by its first button, and the outcome.
 */
#include "app/AppActions.h"

#include <glib/gi18n.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "agent/CommandLineToolInstaller.h"
#include "app/QuitAfterSaving.h"
#include "app/QuorvelApp.h"
#include "app/Shell.h"
#include "app/UpdateWindow.h"
#include "core/Paths.h"
#include "core/Translations.h"
#include "replies/SystemModelInstall.h"
#include "replies/SystemModelSetup.h"
#include "web/WebEvents.h"

namespace quorvel::app {
namespace {

// The "s" in kActions makes GAction accept only string parameters, so the variant read here holds
// a string.
void onCommand(GSimpleAction*, GVariant* parameter, gpointer) {
  web::sendCommand(g_variant_get_string(parameter, nullptr));
}

void onQuit(GSimpleAction*, GVariant*, gpointer) { quitAfterSaving(); }

void onAbout(GSimpleAction*, GVariant*, gpointer) {
  gtk_show_about_dialog(shell().window, "program-name", "Quorvel", "version", QUORVEL_VERSION,
                        "logo-icon-name", kApplicationId, "comments",
                        _("Compose text-message conversations and save them as images and videos."),
                        nullptr);
}

#if QUORVEL_SELF_UPDATE
void onCheckForUpdates(GSimpleAction*, GVariant*, gpointer) {
  Shell& s = shell();
  // Without an updater, or while it cannot check, nothing opens.
  if (s.updates && s.updates->canCheck())
    showUpdateWindow(s.window, *s.updates, std::nullopt, restartInto);
}
#endif

#if QUORVEL_COMMAND_INSTALLER
void onInstallCommand(GSimpleAction*, GVariant*, gpointer) {
  const std::string home = core::homeDir();
  core::Alert alert = agent::installCommandLineTool(core::bundleDir() + "/Helpers/quorvel",
                                                    agent::commandLineToolCandidates(home), home);
  alert.buttons.clear();  // OK only
  shell().alerts->present(alert, [](int) {});
}
#endif

// Callers leave the button list empty, which the presenter turns into a single OK; the answer is
// ignored because there is nothing to choose.
void tell(const core::Alert& alert) {
  shell().alerts->present(alert, [](int) {});
}

// How a step the menu started went: its failure with the reason, or its success.
void tellOutcome(const std::optional<std::string>& error, const char* failed, const char* succeeded,
                 const char* succeededDetail) {
  // The error is translated here, while the other texts must arrive already translated.
  if (error)
    tell({failed, core::translated(*error), {}});
  else
    tell({succeeded, succeededDetail, {}});
}

void startLocalModelInstall() {
  replies::SystemModelInstall::shared().start([](std::optional<std::string> error) {
    tellOutcome(error, _("The local model couldn’t be installed."),
                _("The local model is installed."), _("Replies are now written on this computer."));
  });
}

// Decimal gigabytes with one digit: 4920000000 bytes gives "4.9 GB". Even the largest 64-bit count
// fits the buffer.
std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  return text;
}

// Nothing is fetched before the person agreed to the name, the size and the
// space it takes.
void onGetLocalModel(GSimpleAction*, GVariant*, gpointer) {
  replies::SystemModelInstall& install = replies::SystemModelInstall::shared();
  if (install.status().value("state", "") == "installed") {
    tell({_("The local model is already installed."), "", {}});
    return;
  }
  // An install already under way is left alone without an alert, so choosing the item again cannot
  // start a second one.
  if (install.running()) return;
  core::Json plan = install.plan();
  const std::string name = plan["name"].get<std::string>();
  // The plan may lack "free"; the alerts then say the amount is unknown. The name, "enough" and
  // the sizes read below have no such fallback and must be present.
  std::string free =
      plan.contains("free") ? gigabytes(plan["free"].get<std::uint64_t>()) : _("an unknown amount");
  // A shortage ends here with no download offered. This alert quotes "needed", whereas the offer
  // below quotes "bytes".
  if (!plan["enough"].get<bool>()) {
    tell({core::formatText(_("There isn’t enough free space for %1."), {name}),
          core::formatText(_("It needs %1; the disk of the model store has %2 free."),
                           {gigabytes(plan["needed"].get<std::uint64_t>()), free}),
          {}});
    return;
  }
  core::Alert ask{core::formatText(_("Download %1?"), {name}),
                  core::formatText(_("The model is %1. The disk of the model store has %2 free."),
                                   {gigabytes(plan["bytes"].get<std::uint64_t>()), free}),
                  {_("Download"), _("Cancel")}};
  // Button 0 is Download. Cancel gives 1 and closing the alert gives -1, so neither starts the
  // install.
  shell().alerts->present(ask, [](int button) {
    if (button == 0) startLocalModelInstall();
  });
}

// The tab's "Use a model file I have", from the menu: the answer in an alert.
void onChooseModelFile(GSimpleAction*, GVariant*, gpointer) {
  core::Reply reply([](std::optional<core::Json> value, std::optional<std::string> error) {
    // Checked before the outcome: a cancelled choice carries a value and no error, so it would
    // otherwise be announced as success.
    if (value && value->value("cancelled", false)) return;
    tellOutcome(error, _("The model file can’t be used."), _("The model file is in use."),
                _("Replies are now written by it, on this computer."));
  });
  replies::SystemModelSetup::shared().handle("chooseModelFile", core::Json::object(), reply);
}

// The third field is the parameter type: only "command" takes one. Entries under an #if exist only
// in builds that also compile their handler.
const GActionEntry kActions[] = {
    {"command", onCommand, "s", nullptr, nullptr, {}},
    {"quit", onQuit, nullptr, nullptr, nullptr, {}},
    {"about", onAbout, nullptr, nullptr, nullptr, {}},
#if QUORVEL_SELF_UPDATE
    {"check-updates", onCheckForUpdates, nullptr, nullptr, nullptr, {}},
#endif
    {"get-local-model", onGetLocalModel, nullptr, nullptr, nullptr, {}},
    {"choose-model-file", onChooseModelFile, nullptr, nullptr, nullptr, {}},
#if QUORVEL_COMMAND_INSTALLER
    {"install-command", onInstallCommand, nullptr, nullptr, nullptr, {}},
#endif
};

}  // namespace

void addAppActions(GtkApplication* app) {
  g_action_map_add_action_entries(G_ACTION_MAP(app), kActions, G_N_ELEMENTS(kActions), nullptr);
#if QUORVEL_SELF_UPDATE
  // Enabled only while this build's updater can start a check.
  auto* updates = G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(app), "check-updates"));
  // Disabled before the callback is registered, so that a state reported during registration is
  // not overwritten. The callback keeps a borrowed pointer, so the action must stay in the app's
  // map while the updater can call it.
  g_simple_action_set_enabled(updates, FALSE);
  shell().updates->onCanCheck([updates](bool can) { g_simple_action_set_enabled(updates, can); });
#endif
}

}  // namespace quorvel::app
