#include "core/Keyring.h"

#include <memory>

namespace quorvel::core {
namespace {

// One call in flight: its cancellable, the timer that cancels it, and what to
// do with the result. Freed by the libsecret callback, which always runs
// (with G_IO_ERROR_CANCELLED after a cancel).
struct Call {
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  std::function<void(std::optional<std::string>)> read;
  std::function<void(bool)> wrote;

  ~Call() {
    if (timer != 0) g_source_remove(timer);
    g_object_unref(cancellable);
  }
};

Call* startCall(std::chrono::milliseconds limit) {
  auto* call = new Call;
  call->timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->timer = 0;
        g_cancellable_cancel(c->cancellable);
        return G_SOURCE_REMOVE;
      },
      call);
  return call;
}

// The table owns copies: libsecret keeps a reference to it while the call runs.
GHashTable* attributeTable(const KeyringAttributes& attributes) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [name, value] : attributes)
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
  return table;
}

void finishWrite(std::unique_ptr<Call> owned, bool ok) {
  std::function<void(bool)> done = std::move(owned->wrote);
  owned.reset();
  if (done) done(ok);
}

}  // namespace

void keyringLookup(const SecretSchema& schema, const KeyringAttributes& attributes,
                   std::chrono::milliseconds limit,
                   std::function<void(std::optional<std::string>)> done) {
  Call* call = startCall(limit);
  call->read = std::move(done);
  GHashTable* table = attributeTable(attributes);
  secret_password_lookupv(
      &schema, table, call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> owned(static_cast<Call*>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        std::optional<std::string> text;
        if (secret != nullptr) {
          // Only text counts; anything else reads as none.
          if (g_utf8_validate(secret, -1, nullptr)) text = std::string(secret);
          secret_password_free(secret);
        }
        g_clear_error(&error);
        auto finish = std::move(owned->read);
        owned.reset();
        if (finish) finish(std::move(text));
      },
      call);
  g_hash_table_unref(table);
}

void keyringStore(const SecretSchema& schema, const KeyringAttributes& attributes,
                  const std::string& label, const std::string& secret,
                  std::chrono::milliseconds limit, std::function<void(bool)> done) {
  Call* call = startCall(limit);
  call->wrote = std::move(done);
  GHashTable* table = attributeTable(attributes);
  secret_password_storev(
      &schema, table, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        const bool ok = secret_password_store_finish(result, &error);
        g_clear_error(&error);
        finishWrite(std::unique_ptr<Call>(static_cast<Call*>(data)), ok);
      },
      call);
  g_hash_table_unref(table);
}

void keyringClear(const SecretSchema& schema, const KeyringAttributes& attributes,
                  std::chrono::milliseconds limit, std::function<void(bool)> done) {
  Call* call = startCall(limit);
  call->wrote = std::move(done);
  GHashTable* table = attributeTable(attributes);
  secret_password_clearv(
      &schema, table, call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);
        const bool ok = error == nullptr;
        g_clear_error(&error);
        finishWrite(std::unique_ptr<Call>(static_cast<Call*>(data)), ok);
      },
      call);
  g_hash_table_unref(table);
}

}  // namespace quorvel::core
