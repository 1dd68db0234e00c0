/*
 * Turns a bridge message from the page into either a link opened in the browser or an HTTP call to
 * the account service. A request passes the path check, waits for the stored token, runs in send()
 * on a worker thread, and comes back to be parsed, stripped of its "token" member and resolved.
 * The options are fixed at construction and shared with each pending call, so a call can finish
 * after the client object is gone.
 */
#include "account/AccountClient.h"

#include <system_error>
#include <utility>
#include <vector>

#include "account/AccountRules.h"
#include "account/SecretTokenStore.h"
#include "core/Background.h"
#include "core/DefaultApp.h"
#include "core/Http.h"

namespace quorvel::account {
namespace {

using core::Json;

constexpr std::chrono::seconds kTimeout{20};
constexpr size_t kLargestBody = 16 * 1024 * 1024;

// The pointer leads into message, so it is good only while message lives. Null covers a message
// that is no object, a missing key and a value that is no string.
const std::string* stringField(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Holds its own copies, so the worker thread reads nothing that belongs to the page's message or
// the client.
struct Exchange {
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> body;  // POST when present
  std::string caFile;
};

// After a failed transfer status and data keep their defaults; read them only when transportFailed
// is false.
struct Answer {
  bool transportFailed = false;
  long status = 0;
  std::string data;
};

Answer send(const Exchange& exchange) {
  core::HttpRequest request;
  request.url = exchange.url;
  request.options.totalTimeout = kTimeout;
  request.options.largestBody = kLargestBody;
  // Proxies from the environment apply; the CA file adds to the system's.
  request.options.caFile = exchange.caFile;
  request.options.alsoSystemCaFolder = true;
  request.headers.push_back("x-quorvel-client: mac");
  if (exchange.token) request.headers.push_back("authorization: Bearer " + *exchange.token);
  if (exchange.body) {
    request.headers.push_back("content-type: application/json");
    request.body = *exchange.body;
  }
  // libcurl adds "Expect: 100-continue" to larger POSTs; the service never asked for it.
  request.headers.push_back("Expect:");
  core::HttpResponse response = core::sendHttp(request);
  for (std::string& line : request.headers) std::fill(line.begin(), line.end(), '\0');
  Answer answer;
  answer.transportFailed = !response.ok();
  if (response.ok()) {
    answer.status = response.status;
    answer.data = std::move(response.body);
  }
  return answer;
}

Json statusReply(long status, Json body) {
  return Json{{"status", status}, {"body", std::move(body)}};
}

Json offlineReply(const AccountClient::Options& options) {
  return statusReply(0, Json{{"code", "offline"}, {"error", offlineText(options.endpoints)}});
}

}  // namespace

AccountClient::AccountClient() : AccountClient(Options{}) {}

AccountClient::AccountClient(Options options) {
  // libcurl's global set-up: here, on the main thread, before any worker
  // makes a request.
  core::initializeHttp();
  // Both defaults go in before the options become const, so open() and request() can use them
  // without a null check.
  if (!options.tokens) options.tokens = std::make_shared<SecretTokenStore>();
  if (!options.openUri) options.openUri = core::openInDefaultApp;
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
  options_->openUri(*url);
  reply.resolve();
}

void AccountClient::request(const Json& message, core::Reply reply) const {
  const std::string* path = stringField(message, "path");
  if (path == nullptr) {
    reply.reject(kUnknownRequest);
    return;
  }
  // Unlike a missing path, a refused one resolves, so the page gets the usual reply shape:
  // "chat/list" passes, "a/b/c" gets status 400.
  if (!isAccountPath(*path)) {
    reply.resolve(statusReply(400, Json{{"error", kUnknownRequest}, {"code", "try_again"}}));
    return;
  }
  Exchange exchange;
  exchange.url = options_->endpoints.apiBase + *path;
  exchange.caFile = options_->caFile;
  // find() needs an object, and message is one, since a path was found in it. A body of another
  // type is left out and the call goes without one, while an empty object {} still makes a POST.
  if (auto it = message.find("body"); it != message.end() && it->is_object()) {
    // dump() cannot fail here: every string in the tree came through the bridge
    // walk as UTF-8, and "replace" covers the rest.
    exchange.body = it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // Shared: the no-thread answer below needs the Reply too.
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  // The callbacks hold this copy instead of the client itself, which may be destroyed before the
  // keyring or the network answers.
  std::shared_ptr<const Options> options = options_;
  options->tokens->read(
      [options, pending, exchange = std::move(exchange)](std::optional<std::string> token) mutable {
        exchange.token = std::move(token);
        try {
          core::runInBackground(
              [exchange = std::move(exchange)] { return send(exchange); },
              [options, pending](Answer answer) {
                if (answer.transportFailed) return pending->resolve(offlineReply(*options));
                // With exceptions off, malformed text gives a discarded value, which is no object.
                // So an HTML error page with status 502 reaches the page as {"status": 502,
                // "body": {}}, and so does a JSON array.
                Json body = Json::parse(answer.data, nullptr, false);
                if (!body.is_object()) body = Json::object();
                // The store comes before the erase, which ends the iterator. The member goes
                // whatever its value: {"token": "abc", "name": "x"} stores nothing, as "abc" is
                // not 43 characters, and the page gets {"name": "x"}.
                if (auto it = body.find("token"); it != body.end()) {
                  if (it->is_string() && isToken(it->get_ref<const std::string&>()))
                    options->tokens->store(it->get<std::string>());
                  body.erase(it);
                }
                pending->resolve(statusReply(answer.status, std::move(body)));
              });
        } catch (const std::system_error&) {
          pending->resolve(offlineReply(*options));
        }
      });
}

}  // namespace quorvel::account
