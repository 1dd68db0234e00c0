/*
 * Builds the URLs and headers clients use to reach a server, makes and checks its key, and probes
 * whether it is ready. The URL and header builders work only from the endpoint's fields; the
 * readiness probe combines them into two GET requests.
 */
#include "models/LlamaServerEndpoint.h"

#include <algorithm>
#include <cstdlib>

#include "core/Http.h"
#include "core/RandomBytes.h"
#include "models/LlamaServerError.h"

namespace ostrevo::models {

int LlamaServerEndpoint::port() const {
  const size_t colon = baseURL.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(baseURL.c_str() + colon + 1);
}

std::string LlamaServerEndpoint::url(std::string_view relative) const {
  std::string result = baseURL;
  // Adds a slash only when the base lacks one, so relative must not start with its own.
  if (result.empty() || result.back() != '/') result += '/';
  result += relative;
  return result;
}

std::string LlamaServerEndpoint::authorization() const { return "Bearer " + apiKey; }

std::string LlamaServerEndpoint::authorizationHeader() const {
  return "Authorization: " + authorization();
}

std::string newLlamaServerKey() {
  unsigned char bytes[32];
  if (!quorvel::core::fillRandomBytes(bytes, sizeof bytes))
    throw LlamaServerError::unavailable(std::string(LlamaServerError::noRandomKey));
  return quorvel::core::hexText(bytes, sizeof bytes);
}

bool isLlamaServerKey(std::string_view key) {
  // Uppercase digits are refused, so a key has a single accepted spelling.
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

// The status of a GET, or 0 for any transport error. Direct to loopback, no
// proxy, nothing cached, short limits: a server that cannot answer in time is
// not ready yet.
long httpStatus(const std::string& url, const std::string* authorizationHeader) {
  quorvel::core::HttpRequest probe;
  probe.url = url;
  if (authorizationHeader) probe.headers.push_back(*authorizationHeader);
  probe.keepBody = false;
  probe.options.protocols = "http";
  probe.options.direct = true;
  probe.options.connectTimeout = std::chrono::milliseconds(2000);
  probe.options.totalTimeout = std::chrono::milliseconds(4000);
  probe.options.freshConnection = true;
  const quorvel::core::HttpResponse answer = quorvel::core::sendHttp(probe);
  // No HTTP status is 0, so callers can compare with 200 alone.
  return answer.ok() ? answer.status : 0;
}

}  // namespace

bool isHealthyLlamaServer(const LlamaServerEndpoint& endpoint) {
  // The key goes out only after the request without it has succeeded; a failed first probe also
  // saves the second wait.
  if (httpStatus(endpoint.url("health"), nullptr) != 200) return false;
  const std::string header = endpoint.authorizationHeader();
  return httpStatus(endpoint.url("v1/models"), &header) == 200;
}

}  // namespace ostrevo::models
