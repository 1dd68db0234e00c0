/*
 * Answers bridge messages by choosing a handler from the "action" string: one opens an allowed
 * link, the other carries an API call through to its reply. A call first reads the stored token,
 * then a detached worker runs the blocking libcurl transfer, and the result is posted back to the
 * main thread, where the body is parsed and the reply settled. These steps share one immutable
 * Options object by shared_ptr, so work in flight doesn't depend on the client's lifetime. A
 * failed transfer and a thread that can't start end in the same "offline" answer.
 */
#include "account/AccountClient.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "account/AccountRules.h"
#include "account/SecretTokenStore.h"
#include "core/MainThread.h"

namespace quorvel::account {
namespace {

using core::Json;

constexpr long kTimeoutSeconds = 20;
constexpr size_t kLargestBody = 16 * 1024 * 1024;

// Returns null unless the message is an object whose key holds a string, so callers need no type
// checks of their own. The pointer looks into the message and is valid only while that lives
// unchanged.
const std::string* stringField(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct Exchange {
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> body;  // POST when present
  std::string caFile;
};

struct Answer {
  bool transportFailed = false;
  long status = 0;
  std::string data;
};

// Taking fewer bytes than libcurl offers makes it abort the transfer, so a body that would pass
// 16777216 bytes becomes a transport failure rather than a truncated answer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (out->size() + bytes > kLargestBody) return 0;  // refuse, rather than grow without end
  out->append(data, bytes);
  return bytes;
}

Answer send(const Exchange& exchange) {
  Answer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    answer.transportFailed = true;
    return answer;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-quorvel-client: mac");
  std::string authorization;
  if (exchange.token) {
    authorization = "authorization: Bearer " + *exchange.token;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Transfers run on worker threads, so libcurl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.data);
  if (!exchange.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, exchange.caFile.c_str());
  if (exchange.body) {
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so the body must outlive
    // curl_easy_perform; the caller's Exchange does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(exchange.body->size()));
  }
  // libcurl adds "Expect: 100-continue" to larger POSTs; the service never asked for it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    answer.transportFailed = true;
  } else {
    // An HTTP error is still a completed transfer: a 404 arrives here with transportFailed false
    // and status 404.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::fill(authorization.begin(), authorization.end(), '\0');
  return answer;
}

Json statusReply(long status, Json body) {
  return Json{{"status", status}, {"body", std::move(body)}};
}

void launchDefault(const std::string& url) {
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
      },
      nullptr);
}

}  // namespace

AccountClient::AccountClient() : AccountClient(Options{}) {}

AccountClient::AccountClient(Options options) {
  // libcurl's global set-up is not thread-safe: do it here, on the main
  // thread, before any worker makes a request.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
  // Defaults are filled in before the options become const, so the handlers use both members
  // without checking them.
  if (!options.tokens) options.tokens = std::make_shared<SecretTokenStore>();
  if (!options.openUri) options.openUri = launchDefault;
  options_ = std::make_shared<const Options>(std::move(options));
}

void AccountClient::operator()(const Json& message, core::Reply reply) const {
  const std::string* action = stringField(message, "action");
  if (action != nullptr && *action == "request") return request(message, std::move(reply));
  if (action != nullptr && *action == "open") return open(message, std::move(reply));
  reply.reject("Unknown message");
}

void AccountClient::open(const Json& message, core::Reply reply) const {
  const std::string* url = stringField(message, "url");
  if (url == nullptr || !isAllowedLink(*url, options_->endpoints)) {
    reply.reject(kPageCantOpen);
    return;
  }
  // The reply doesn't wait for the launch to finish, so success means that the link was accepted
  // and handed over, not that a browser showed it.
  options_->openUri(*url);
  reply.resolve();
}

void AccountClient::request(const Json& message, core::Reply reply) const {
  const std::string* path = stringField(message, "path");
  if (path == nullptr) {
    reply.reject(kUnknownRequest);
    return;
  }
  if (!isAccountPath(*path)) {
    // A refused path is resolved, not rejected, so the page handles it like any other status.
    reply.resolve(statusReply(400, Json{{"error", kUnknownRequest}, {"code", "try_again"}}));
    return;
  }
  Exchange exchange;
  // The base ends in a slash and an accepted path never starts with one, so plain joining is
  // enough.
  exchange.url = options_->endpoints.apiBase + *path;
  exchange.caFile = options_->caFile;
  // The find is valid because a non-null path already proved that message is an object. An empty
  // object is still sent as a POST of "{}"; a body of another type is ignored and the request goes
  // out as a GET.
  if (auto it = message.find("body"); it != message.end() && it->is_object()) {
    // dump() cannot fail here: every string in the tree came through the bridge
    // walk as UTF-8, and "replace" covers the rest.
    exchange.body = it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  auto pending = std::make_shared<core::Reply>(std::move(reply));
  std::shared_ptr<const Options> options = options_;
  options->tokens->read(
      [options, pending, exchange = std::move(exchange)](std::optional<std::string> token) mutable {
        // With no stored token this stays empty and send() leaves out the authorization header.
        exchange.token = std::move(token);
        try {
          std::thread([options, pending, exchange = std::move(exchange)]() {
            Answer answer = send(exchange);
            core::postToMain([options, pending, answer = std::move(answer)]() mutable {
              if (answer.transportFailed) {
                pending->resolve(statusReply(
                    0, Json{{"code", "offline"}, {"error", offlineText(options->endpoints)}}));
                return;
              }
              // With exceptions off, bad JSON gives a discarded value, which is no object. An HTML
              // page with status 502 thus reaches the page as status 502 with body {}.
              Json body = Json::parse(answer.data, nullptr, false);
              if (!body.is_object()) body = Json::object();
              // The member is erased whatever its type or shape, but only after a well-formed
              // token has been copied out, because erasing ends the iterator's use.
              if (auto it = body.find("token"); it != body.end()) {
                if (it->is_string() && isToken(it->get_ref<const std::string&>()))
                  options->tokens->store(it->get<std::string>());
                body.erase(it);
              }
              pending->resolve(statusReply(answer.status, std::move(body)));
            });
          }).detach();
        } catch (const std::system_error&) {
          pending->resolve(statusReply(
              0, Json{{"code", "offline"}, {"error", offlineText(options->endpoints)}}));
        }
      });
}

}  // namespace quorvel::account
