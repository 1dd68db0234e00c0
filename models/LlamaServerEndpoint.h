// A running llama-server as its clients see it: its address on 127.0.0.1,
// the key every request carries, and whether it answers. The key is 32 bytes
// of the kernel's randomness as 64 lowercase hex digits, made fresh for each
// server; nothing here sends it anywhere but to the endpoint asked about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo::models {

// A ready server. Equal when every field is equal.
struct LlamaServerEndpoint {
  std::string baseURL;  // "http://127.0.0.1:" + port
  std::string apiKey;   // 64 lowercase hex digits
  std::filesystem::path model;
  std::int32_t pid = 0;
  bool isShared = false;  // started by another client

  int port() const;
  // baseURL + "/" + relative, e.g. url("health").
  std::string url(std::string_view relative) const;
  std::string chatCompletionsURL() const { return url("v1/chat/completions"); }
  // "Bearer " + apiKey, the value of the Authorization header.
  std::string authorization() const;
  // "Authorization: Bearer KEY", ready for curl_slist_append.
  std::string authorizationHeader() const;

  friend bool operator==(const LlamaServerEndpoint&, const LlamaServerEndpoint&) = default;
};

// A new key. Throws LlamaServerError unavailable (noRandomKey) when the kernel
// gives no random bytes.
std::string newLlamaServerKey();
// ^[0-9a-f]{64}$
bool isLlamaServerKey(std::string_view key);

// Whether the endpoint is ready: GET /health answers 200 and GET /v1/models
// with the key answers 200. Direct to loopback (no proxy), nothing cached,
// short time limits: a server that cannot answer in time is not ready yet.
// Blocks for up to a few seconds; callers make sure the port is the
// server's before asking (ServerProcessCheck.h).
bool isHealthyLlamaServer(const LlamaServerEndpoint& endpoint);

}  // namespace ostrevo::models
