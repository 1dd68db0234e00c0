#include "core/MainThread.h"

#include <glib.h>

#include <memory>

namespace quorvel::core {
namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyFn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Takes over the caller's reference: the context keeps its own.
void attach(GSource* created, std::function<void()> fn) {
  g_autoptr(GSource) source = created;
  g_source_set_callback(source, runOnce, new std::function<void()>(std::move(fn)), destroyFn);
  g_source_attach(source, g_main_context_default());
}

}  // namespace

void postToMain(std::function<void()> fn) {
  // An idle source rather than g_main_context_invoke: invoke runs at once when
  // called on the main thread, which would reorder posts against queued ones.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, std::move(fn));
}

void postToMainAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  attach(g_timeout_source_new(static_cast<guint>(delay.count())), std::move(fn));
}

bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace quorvel::core
