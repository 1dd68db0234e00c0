/*
 * Ends the application once the page has run its saving script, without depending on the script to
 * finish. The first request starts the script and a timer; the script's answer, the timer or a
 * second request, whichever comes first, gets through finishQuit, and later arrivals find quitDone
 * set. The flags live in shell() and the callbacks run on the main loop, so they need no lock.
 */
#include "app/QuitAfterSaving.h"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>

#include "agent/AgentServer.h"
#include "app/Shell.h"
#include "replies/AppleModel.h"
#include "web/PageScripts.h"

namespace quorvel::app {
namespace {

constexpr guint kPageSaveLimitMs = 3000;

void finishQuit() {
  Shell& s = shell();
  if (s.quitDone) return;
  s.quitDone = true;
  if (s.saveLimit) g_source_remove(s.saveLimit);
  s.saveLimit = 0;
  agent::stopAgentServer();
  replies::AppleModel::stopSharedServer(std::chrono::seconds(5));
  if (GApplication* app = g_application_get_default()) g_application_quit(app);
}

void onPageSaved(GObject* source, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  // The page answers nothing worth keeping.
  [[maybe_unused]] g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                            &error);
  // A failed save is logged and does not stop the quit.
  if (error) g_warning("quorvel: the page could not store its edits: %s", error->message);
  finishQuit();
}

gboolean onQuitSignal(gpointer) {
  quitAfterSaving();
  return G_SOURCE_CONTINUE;  // a second signal quits without waiting
}

}  // namespace

void quitAfterSaving() {
  Shell& s = shell();
  // Without a web view there are no edits to wait for.
  if (s.quitting || !s.web) return finishQuit();
  s.quitting = true;
  s.saveLimit = g_timeout_add(
      kPageSaveLimitMs,
      [](gpointer) -> gboolean {
        // Cleared first, so that finishQuit does not remove the source now running; the return
        // value does that.
        shell().saveLimit = 0;
        finishQuit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  webkit_web_view_call_async_javascript_function(s.web, web::kSavePendingScript, -1,
                                                 g_variant_builder_end(&none), nullptr, nullptr,
                                                 nullptr, onPageSaved, nullptr);
}

void restartInto(const std::string& executable) {
  // Only noted here; runQuorvelApp reads it after the main loop has ended.
  shell().restartInto = executable;
  quitAfterSaving();
}

void quitOnSignals() {
  // A session logout sends SIGTERM; a terminal, SIGINT or SIGHUP.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, nullptr);
}

}  // namespace quorvel::app
