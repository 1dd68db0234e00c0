/*
 * Decides which request paths, token texts and links the account code accepts, and supplies its
 * offline text and configured endpoints. The checks keep no state and answer false for malformed
 * input. Link checking parses the URL first and then compares whole hosts, so text elsewhere in
 * the URL can't satisfy it.
 */
#include "account/AccountRules.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace quorvel::account {
namespace {

bool isLowerWord(std::string_view word) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isDomainOrSubdomain(const std::string& host, const std::string& domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The size test keeps the subtractions from wrapping and demands a label before the dot. For
  // domain "shop.test", "pay.shop.test" has a dot at index 13 - 9 - 1 = 3 and passes;
  // "myshop.test" has 'y' at index 1 and fails.
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool isAccountPath(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return isLowerWord(path);
  // A second slash falls into the second word and fails there: "a/b/c" leaves "b/c". "a/" leaves
  // an empty word and fails too.
  return isLowerWord(path.substr(0, slash)) && isLowerWord(path.substr(slash + 1));
}

bool isToken(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

bool isAllowedLink(std::string_view url, const AccountEndpoints& endpoints) {
  const std::string text(url);
  GError* error = nullptr;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error), g_uri_unref);
  if (!uri) {
    g_clear_error(&error);
    return false;
  }
  if (std::string_view(g_uri_get_scheme(uri.get())) != "https") return false;
  const char* rawHost = g_uri_get_host(uri.get());
  if (rawHost == nullptr || *rawHost == '\0') return false;
  const std::string host = lowerAscii(rawHost);
  return host == lowerAscii(endpoints.serviceHost) ||
         isDomainOrSubdomain(host, lowerAscii(endpoints.paymentDomain)) ||
         isDomainOrSubdomain(host, lowerAscii(endpoints.checkoutDomain));
}

std::string offlineText(const AccountEndpoints& endpoints) {
  return "Quorvel couldn’t reach " + endpoints.serviceHost +
         ". Check your connection and try again.";
}

AccountEndpoints AccountEndpoints::fromBuild() {
  // The values are matched to AccountEndpoints by position, so this order must follow its field
  // order.
  return {QUORVEL_ACCOUNT_API_BASE, QUORVEL_ACCOUNT_HOST, QUORVEL_PAYMENT_DOMAIN,
          QUORVEL_PAYMENT_CHECKOUT_DOMAIN};
}

}  // namespace quorvel::account
