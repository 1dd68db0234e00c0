#include "account/SecretTokenStore.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace quorvel::account {
namespace {

const SecretSchema* tokenSchema() {
  static const SecretSchema schema = {
      "com.ostrevo.quorvel.account",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// One call in flight: its cancellable, the timer that cancels it, and what to
// do with the result. Freed by the libsecret callback, which always runs
// (with G_IO_ERROR_CANCELLED after a cancel).
struct Call {
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  TokenStore::ReadDone done;  // reads only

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

}  // namespace

SecretTokenStore::SecretTokenStore(std::chrono::milliseconds limit) : limit_(limit) {}

void SecretTokenStore::read(ReadDone done) {
  Call* call = startCall(limit_);
  call->done = std::move(done);
  secret_password_lookup(
      tokenSchema(), call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> owned(static_cast<Call*>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        std::optional<std::string> token;
        if (secret != nullptr) {
          // Only text counts as a token; anything else reads as none.
          if (g_utf8_validate(secret, -1, nullptr)) token = std::string(secret);
          secret_password_free(secret);
        }
        g_clear_error(&error);
        ReadDone finish = std::move(owned->done);
        owned.reset();
        if (finish) finish(std::move(token));
      },
      call, "service", kTokenService, nullptr);
}

void SecretTokenStore::store(std::string token) {
  Call* call = startCall(limit_);
  // secret_password_store replaces an item with the same attributes in one
  // step, so the old token stays until the new one is written.
  secret_password_store(
      tokenSchema(), SECRET_COLLECTION_DEFAULT, "Quorvel account", token.c_str(), call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> owned(static_cast<Call*>(data));
        GError* error = nullptr;
        secret_password_store_finish(result, &error);
        g_clear_error(&error);
      },
      call, "service", kTokenService, nullptr);
  // The token's bytes are not kept around longer than the call needs.
  std::fill(token.begin(), token.end(), '\0');
}

}  // namespace quorvel::account
