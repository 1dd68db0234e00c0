/*
 * Looks up, stores and clears secrets through libsecret's asynchronous calls, each under a time
 * limit. A request allocates a Call that travels as user data; the matching callback finishes the
 * operation, frees the Call and then hands the result to the caller's function. Errors are not
 * passed on, a timeout included: a lookup gives none and a write gives false. The timer and
 * callbacks need a running GLib main loop.
 */
#include "core/Keyring.h"

#include <memory>

namespace quorvel::core {
namespace {

// The table owns copies: libsecret keeps a reference to it while the call runs.
GHashTable* attributeTable(const KeyringAttributes& attributes) {
  // Both destroy functions are g_free, so names and values must come from GLib's allocator, hence
  // the g_strdup on each.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [name, value] : attributes)
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
  return table;
}

// One call in flight: its attributes, its cancellable, the timer that cancels
// it, and what to do with the result. Freed by the libsecret callback, which
// always runs (with G_IO_ERROR_CANCELLED after a cancel).
struct Call {
  Call(const KeyringAttributes& named, std::chrono::milliseconds limit)
      : attributes(attributeTable(named)) {
    timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          // Returning G_SOURCE_REMOVE ends the source, so the id is cleared to keep the destructor
          // from removing it again. The Call is not freed here; the cancelled operation still
          // reports to its callback, which does that.
          call->timer = 0;
          g_cancellable_cancel(call->cancellable);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~Call() {
    // A call that ended in time still has its timer pending, and that timer holds a raw pointer to
    // this object.
    if (timer != 0) g_source_remove(timer);
    g_object_unref(cancellable);
    g_hash_table_unref(attributes);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GHashTable* attributes;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  // A lookup sets read; a store or clear sets wrote.
  std::function<void(std::optional<std::string>)> read;
  std::function<void(bool)> wrote;
};

void lookedUp(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  std::optional<std::string> text;
  if (secret != nullptr) {
    // Only text counts; anything else reads as none.
    if (g_utf8_validate(secret, -1, nullptr)) text = std::string(secret);
    secret_password_free(secret);
  }
  g_clear_error(&error);
  // The function is moved out and the Call freed before it runs, so the timer is already gone and
  // the function may start another request.
  auto done = std::move(call->read);
  call.reset();
  if (done) done(std::move(text));
}

void finishWrite(gpointer data, bool ok) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  auto done = std::move(call->wrote);
  call.reset();
  if (done) done(ok);
}

void stored(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  const bool ok = secret_password_store_finish(result, &error);
  g_clear_error(&error);
  finishWrite(data, ok);
}

void cleared(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  // The return value says whether anything was removed, so success is judged by the error instead:
  // clearing a secret that is not there counts as ok.
  secret_password_clear_finish(result, &error);
  const bool ok = error == nullptr;
  g_clear_error(&error);
  finishWrite(data, ok);
}

}  // namespace

// Only the pointers are stored, so the name and attribute strings must outlive the schema, as
// string literals do.
SecretSchema keyringSchema(const char* name, std::initializer_list<const char*> attributes) {
  SecretSchema schema{};
  schema.name = name;
  schema.flags = SECRET_SCHEMA_NONE;
  size_t at = 0;
  for (const char* attribute : attributes) {
    if (at + 1 >= G_N_ELEMENTS(schema.attributes)) break;  // the last entry ends the list
    schema.attributes[at++] = {attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  return schema;
}

void keyringLookup(const SecretSchema& schema, const KeyringAttributes& attributes,
                   std::chrono::milliseconds limit,
                   std::function<void(std::optional<std::string>)> done) {
  // Ownership passes to lookedUp() through the user data, so nothing here deletes it.
  auto* call = new Call(attributes, limit);
  call->read = std::move(done);
  secret_password_lookupv(&schema, call->attributes, call->cancellable, lookedUp, call);
}

void keyringStore(const SecretSchema& schema, const KeyringAttributes& attributes,
                  const std::string& label, const std::string& secret,
                  std::chrono::milliseconds limit, std::function<void(bool)> done) {
  auto* call = new Call(attributes, limit);
  call->wrote = std::move(done);
  // An item in the default collection with matching attributes is updated, not duplicated.
  secret_password_storev(&schema, call->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                         secret.c_str(), call->cancellable, stored, call);
}

void keyringClear(const SecretSchema& schema, const KeyringAttributes& attributes,
                  std::chrono::milliseconds limit, std::function<void(bool)> done) {
  auto* call = new Call(attributes, limit);
  call->wrote = std::move(done);
  secret_password_clearv(&schema, call->attributes, call->cancellable, cleared, call);
}

}  // namespace quorvel::core
