/*
 * Keeps each server's key in the keyring, with a copy in known_ that answers later reads. A read
 * tries known_ first and fills it from a successful lookup; a write drops the old copy and puts
 * the new one in after the keyring confirms.
 */
#include "replies/ServerKeyStore.h"

#include <algorithm>
#include <utility>

#include "core/Keyring.h"

namespace quorvel::replies {
namespace {

const SecretSchema* keySchema() {
  static const SecretSchema schema = core::keyringSchema(kServerKeyService, {"service", "server"});
  return &schema;
}

// The attribute names must be the ones keySchema() declares, and lookup, store and clear share
// them so that they address the same item.
core::KeyringAttributes keyAttributes(const std::string& server) {
  return {{"service", kServerKeyService}, {"server", server}};
}

}  // namespace

SecretServerKeyStore::SecretServerKeyStore(std::chrono::milliseconds limit) : limit_(limit) {}

SecretServerKeyStore& SecretServerKeyStore::shared() {
  static SecretServerKeyStore* store = new SecretServerKeyStore();  // lives for the process
  return *store;
}

void SecretServerKeyStore::read(const std::string& server, ReadDone done) {
  if (auto found = known_.find(server); found != known_.end()) {
    // Copied out first, because done may call store, which erases this entry. On this path done
    // runs before read returns.
    std::string key = found->second;
    return done(std::move(key));
  }
  core::keyringLookup(*keySchema(), keyAttributes(server), limit_,
                      [this, server, done = std::move(done)](std::optional<std::string> key) {
                        // A missing key is not remembered, so the next read asks the keyring
                        // again.
                        if (key) known_[server] = *key;
                        done(std::move(key));
                      });
}

void SecretServerKeyStore::store(const std::string& server, std::string key, WriteDone done) {
  // Dropped before the write starts, so a failed write leaves no remembered key.
  known_.erase(server);
  auto wrote = [this, server, kept = key, done = std::move(done)](bool ok) mutable {
    if (ok && !kept.empty()) known_[server] = kept;
    std::fill(kept.begin(), kept.end(), '\0');
    if (done) done(ok);
  };
  if (key.empty()) return core::keyringClear(*keySchema(), keyAttributes(server), limit_, std::move(wrote));
  core::keyringStore(*keySchema(), keyAttributes(server), "Quorvel model server " + server, key,
                     limit_, std::move(wrote));
  std::fill(key.begin(), key.end(), '\0');  // not kept longer than the call needs
}

}  // namespace quorvel::replies
