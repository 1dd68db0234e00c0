// A model server the person already runs: an OpenAI-compatible endpoint
// (llama-server, a serving engine on a GPU machine, …) named by its base URL,
// such as "http://127.0.0.1:11434/v1", and a model name. Its key, if any, is
// kept in the keyring (ServerKeyStore), never in the settings file.
//
// Plain http carries the key and the conversation in clear, so it is taken
// only to this computer: the host must be "localhost", an address in
// 127.0.0.0/8 or [::1]. Anything else needs https. The address is judged as
// text, before any name lookup or connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::replies {

// What a request to a model server takes beyond its URL. The Testing
// settings fill caBundle and resolve; the timeouts are the system model's.
struct HttpOptions {
  std::string caBundle;              // empty: the system's CA store
  std::vector<std::string> resolve;  // libcurl "HOST:PORT:ADDRESS" entries
  long connectTimeoutSeconds = 10;
  // A long reply on a slow machine takes minutes; a server that sends nothing
  // for this long is taken as stuck.
  long stallSeconds = 600;
};

namespace ModelServer {

// Why the base URL cannot be used, as a sentence for the page; nothing when it
// can.
std::optional<std::string> refusal(const std::string& baseURL);
// Whether host (as written in a URL, brackets included) is this computer.
bool isLoopbackHost(const std::string& host);
// baseURL without trailing slashes, + "/" + relative.
std::string join(const std::string& baseURL, const std::string& relative);
// "Authorization: Bearer KEY", or empty for no key.
std::string authorizationHeader(const std::string& key);

// The ids of GET baseURL/models. Blocking. Throws AppleModelError (unavailable
// for a refused address, http, invalidResponse, transport).
std::vector<std::string> listModels(const std::string& baseURL, const std::string& key,
                                    const HttpOptions& options);

}  // namespace ModelServer
}  // namespace quorvel::replies
