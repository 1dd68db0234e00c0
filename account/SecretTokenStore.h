// The token in the Secret Service (GNOME Keyring, KWallet) through libsecret:
// one item in the default collection whose attribute "service" is
// "com.ostrevo.quorvel.account".
//
// Every call is asynchronous with a time limit: a locked keyring may show an
// unlock prompt that nobody answers, and a service may never reply. Past the
// limit a read counts as no token and a write is dropped.
#pragma once

#include <chrono>

#include "account/TokenStore.h"

namespace quorvel::account {

inline constexpr const char* kTokenService = "com.ostrevo.quorvel.account";

class SecretTokenStore : public TokenStore {
 public:
  explicit SecretTokenStore(std::chrono::milliseconds limit = std::chrono::seconds(10));

  void read(ReadDone done) override;
  void store(std::string token) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace quorvel::account
