// Keyring: secrets in the Secret Service (GNOME Keyring, KWallet) through
// libsecret.
//
// Every call is asynchronous with a time limit: a locked keyring may show an
// unlock prompt nobody answers, and a service may never reply. Past the limit
// the call is cancelled, and a lookup gives no secret, a store or clear false.
// Each caller keeps its own schema; the attributes name the item and must
// match the schema's. Callbacks run on the main thread; secrets are never
// logged.
#pragma once

#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::core {

using KeyringAttributes = std::vector<std::pair<const char*, std::string>>;

// A schema of string attributes (at most 31), named name.
SecretSchema keyringSchema(const char* name, std::initializer_list<const char*> attributes);

// The item's secret; none when there is none, it is not UTF-8 text, or the
// keyring did not answer in time.
void keyringLookup(const SecretSchema& schema, const KeyringAttributes& attributes,
                   std::chrono::milliseconds limit,
                   std::function<void(std::optional<std::string>)> done);

// Stores secret in the default collection, replacing an item with the same
// attributes in one step. done (may be empty) says whether it was written.
void keyringStore(const SecretSchema& schema, const KeyringAttributes& attributes,
                  const std::string& label, const std::string& secret,
                  std::chrono::milliseconds limit, std::function<void(bool)> done);

// Removes the items with these attributes; done says whether the keyring
// answered without an error (none to remove counts as done).
void keyringClear(const SecretSchema& schema, const KeyringAttributes& attributes,
                  std::chrono::milliseconds limit, std::function<void(bool)> done);

}  // namespace quorvel::core
