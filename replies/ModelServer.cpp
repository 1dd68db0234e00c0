/*
 * Decides whether a base URL may be used and fetches the model ids behind it. The address is split
 * by libcurl's URL parser, so the checks see the scheme, host and credentials as libcurl reads
 * them. listModels runs refusal first, then joins the URL, sends the request and picks the ids out
 * of the JSON. No state is kept between calls.
 */
#include "replies/ModelServer.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "core/Reply.h"
#include "replies/AppleModel.h"
#include "replies/ReplyErrors.h"

namespace quorvel::replies::ModelServer {
namespace {

struct UrlParts {
  std::string scheme, host, user, password;
};

std::optional<UrlParts> parse(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_USER),
                  part(CURLUPART_PASSWORD)};
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  // inet_pton takes only the dotted quad, so "127.1" or "0x7f.1" is no address here.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

std::optional<std::string> refusal(const std::string& baseURL) {
  auto parts = parse(baseURL);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return "The server address must start with http:// or https://.";
  if (!parts->user.empty() || !parts->password.empty())
    return "Give the server’s key in the key field, not in its address.";
  if (parts->scheme == "http" && !isLoopbackHost(parts->host))
    return "Plain http is only for a server on this computer; use https for " + parts->host + ".";
  return std::nullopt;
}

std::string join(const std::string& baseURL, const std::string& relative) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + relative;
}

std::string authorizationHeader(const std::string& key) {
  return key.empty() ? std::string() : "Authorization: Bearer " + key;
}

std::vector<std::string> listModels(const std::string& baseURL, const std::string& key,
                                    const HttpOptions& options) {
  // Checked before the request is built, so the key does not go out to a refused address.
  if (auto why = refusal(baseURL)) throw std::invalid_argument(*why);
  HttpAnswer answer = getJson(join(baseURL, "models"), authorizationHeader(key), options);
  if (answer.status != 200) throw AppleModelError::http(static_cast<int>(answer.status));
  // Parsing without exceptions turns a malformed body into a discarded value, which is no object
  // and so ends as invalidResponse below.
  auto json = core::Json::parse(answer.body, nullptr, false);
  auto data = json.is_object() ? json.find("data") : json.end();
  if (!json.is_object() || data == json.end() || !data->is_array())
    throw AppleModelError::invalidResponse();
  std::vector<std::string> ids;
  // Entries without a string id are skipped rather than failing the list, so the result may be
  // empty.
  for (const auto& item : *data)
    if (item.is_object() && item.contains("id") && item["id"].is_string())
      ids.push_back(item["id"].get<std::string>());
  return ids;
}

}  // namespace quorvel::replies::ModelServer
