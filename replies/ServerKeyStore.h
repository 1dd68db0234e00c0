// The model server's key in the Secret Service (GNOME Keyring, KWallet)
// through libsecret: one item per server address, attributes "service" =
// "com.ostrevo.quorvel.model-server" and "server" = the base URL, so a key is
// only ever sent to the address it was given for.
//
// Every call is asynchronous with a time limit (a locked keyring may show an
// unlock prompt nobody answers). Past the limit a read counts as no key and a
// write as failed. Callbacks run on the main thread. Keys are never logged.
//
// A key read or written once is kept in this object's memory (never on disk),
// so a reply does not wait for a keyring round trip each time; a key changed
// in the keyring by another program is seen by the next run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvel::replies {

inline constexpr const char* kServerKeyService = "com.ostrevo.quorvel.model-server";

class ServerKeyStore {
 public:
  using ReadDone = std::function<void(std::optional<std::string> key)>;
  using WriteDone = std::function<void(bool ok)>;
  virtual ~ServerKeyStore() = default;
  virtual void read(const std::string& server, ReadDone done) = 0;
  // An empty key removes the server's item.
  virtual void store(const std::string& server, std::string key, WriteDone done) = 0;
};

class SecretServerKeyStore : public ServerKeyStore {
 public:
  explicit SecretServerKeyStore(std::chrono::milliseconds limit = std::chrono::seconds(10));
  static SecretServerKeyStore& shared();

  void read(const std::string& server, ReadDone done) override;
  void store(const std::string& server, std::string key, WriteDone done) override;

 private:
  std::chrono::milliseconds limit_;
  std::map<std::string, std::string> known_;  // main thread
};

}  // namespace quorvel::replies
