#include "account/SecretTokenStore.h"

#include <algorithm>
#include <utility>

#include "core/Keyring.h"

namespace quorvel::account {
namespace {

const SecretSchema* tokenSchema() {
  static const SecretSchema schema = core::keyringSchema(kTokenService, {"service"});
  return &schema;
}

}  // namespace

SecretTokenStore::SecretTokenStore(std::chrono::milliseconds limit) : limit_(limit) {}

void SecretTokenStore::read(ReadDone done) {
  core::keyringLookup(*tokenSchema(), {{"service", kTokenService}}, limit_, std::move(done));
}

void SecretTokenStore::store(std::string token) {
  // The keyring replaces an item with the same attributes in one step, so the
  // old token stays until the new one is written.
  core::keyringStore(*tokenSchema(), {{"service", kTokenService}}, "Quorvel account", token,
                     limit_, nullptr);
  // The token's bytes are not kept around longer than the call needs.
  std::fill(token.begin(), token.end(), '\0');
}

}  // namespace quorvel::account
