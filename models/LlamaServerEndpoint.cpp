#include "models/LlamaServerEndpoint.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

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
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The status of a GET, or 0 for any transport error. Direct to loopback, no
// proxy, nothing cached, short limits: a server that cannot answer in time is
// not ready yet.
long httpStatus(const std::string& url, const std::string* authorizationHeader) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) return 0;
  curl_slist* headers = nullptr;
  if (authorizationHeader) headers = curl_slist_append(headers, authorizationHeader->c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 4000L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  long status = 0;
  if (curl_easy_perform(handle) == CURLE_OK)
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return status;
}

}  // namespace

bool isHealthyLlamaServer(const LlamaServerEndpoint& endpoint) {
  if (httpStatus(endpoint.url("health"), nullptr) != 200) return false;
  const std::string header = endpoint.authorizationHeader();
  return httpStatus(endpoint.url("v1/models"), &header) == 200;
}

}  // namespace ostrevo::models
