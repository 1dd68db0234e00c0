// An Ed25519 key pair made for one test run, signing as a release's maker
// would, for the updater's tests.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace quorvel::launch::testing {

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    size_t size = 32;
    publicKey.resize(size);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(publicKey.data()), &size);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    size_t size = 64;
    std::string signature(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  std::string publicKey;  // the raw 32 bytes

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace quorvel::launch::testing
