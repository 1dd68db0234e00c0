#include "replies/ServerKeyStore.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace quorvel::replies {
namespace {

const SecretSchema* keySchema() {
  static const SecretSchema schema = {kServerKeyService,
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

// One call in flight: its cancellable, the timer that cancels it and what to
// do with the result. Freed by the libsecret callback, which always runs
// (with G_IO_ERROR_CANCELLED after a cancel).
struct Call {
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  ServerKeyStore::ReadDone read;
  ServerKeyStore::WriteDone wrote;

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

void finishWrite(std::unique_ptr<Call> owned, bool ok) {
  ServerKeyStore::WriteDone done = std::move(owned->wrote);
  owned.reset();
  if (done) done(ok);
}

}  // namespace

SecretServerKeyStore::SecretServerKeyStore(std::chrono::milliseconds limit) : limit_(limit) {}

SecretServerKeyStore& SecretServerKeyStore::shared() {
  static SecretServerKeyStore* store = new SecretServerKeyStore();  // lives for the process
  return *store;
}

void SecretServerKeyStore::read(const std::string& server, ReadDone done) {
  if (auto found = known_.find(server); found != known_.end()) {
    std::string key = found->second;
    return done(std::move(key));
  }
  Call* call = startCall(limit_);
  call->read = [this, server, done = std::move(done)](std::optional<std::string> key) {
    if (key) known_[server] = *key;
    done(std::move(key));
  };
  secret_password_lookup(
      keySchema(), call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> owned(static_cast<Call*>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        std::optional<std::string> key;
        if (secret != nullptr) {
          if (g_utf8_validate(secret, -1, nullptr)) key = std::string(secret);
          secret_password_free(secret);
        }
        g_clear_error(&error);
        ReadDone finish = std::move(owned->read);
        owned.reset();
        if (finish) finish(std::move(key));
      },
      call, "service", kServerKeyService, "server", server.c_str(), nullptr);
}

void SecretServerKeyStore::store(const std::string& server, std::string key, WriteDone done) {
  Call* call = startCall(limit_);
  known_.erase(server);
  call->wrote = [this, server, kept = key, done = std::move(done)](bool ok) mutable {
    if (ok && !kept.empty()) known_[server] = kept;
    std::fill(kept.begin(), kept.end(), '\0');
    if (done) done(ok);
  };
  if (key.empty()) {
    secret_password_clear(
        keySchema(), call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          secret_password_clear_finish(result, &error);
          const bool ok = error == nullptr;
          g_clear_error(&error);
          finishWrite(std::unique_ptr<Call>(static_cast<Call*>(data)), ok);
        },
        call, "service", kServerKeyService, "server", server.c_str(), nullptr);
    return;
  }
  const std::string label = "Quorvel model server " + server;
  secret_password_store(
      keySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(), call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        const bool ok = secret_password_store_finish(result, &error);
        g_clear_error(&error);
        finishWrite(std::unique_ptr<Call>(static_cast<Call*>(data)), ok);
      },
      call, "service", kServerKeyService, "server", server.c_str(), nullptr);
  std::fill(key.begin(), key.end(), '\0');  // not kept longer than the call needs
}

}  // namespace quorvel::replies
