// TokenStore: where the account's sign-in token is kept between runs.
//
// Guarantees: both calls return at once and never block the main thread; a
// read answers exactly once, on the main thread, with the token or nothing;
// a store replaces the previous token only once the new one is written, so a
// failed write never leaves the person signed out. The token is never
// logged.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvel::account {

class TokenStore {
 public:
  using ReadDone = std::function<void(std::optional<std::string> token)>;

  virtual ~TokenStore() = default;
  virtual void read(ReadDone done) = 0;
  virtual void store(std::string token) = 0;
};

}  // namespace quorvel::account
