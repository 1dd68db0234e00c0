#include "account/AccountRules.h"

#include <glib.h>

#include <algorithm>
#include <optional>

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

// The host of an https link when every URL parser reads the same one: "https://"
// written exactly so, then a host of ASCII letters, digits, '-' and '.' with at
// most a port, up to the first '/', '?' or '#'. Browsers follow the WHATWG
// parser, which reads a backslash as a slash, drops tabs and line breaks
// anywhere, decodes percent escapes and maps Unicode in hosts, and takes the
// last '@' as the end of user info; GUri does none of that. So any of those
// characters, user info, an IP literal and anything outside printable ASCII
// refuse the link rather than leave the two readings to differ.
std::optional<std::string> unambiguousHttpsHost(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  const std::string_view rest = url.substr(prefix.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
      }))
    return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return lowerAscii(host);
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
  const std::optional<std::string> host = unambiguousHttpsHost(url);
  if (!host) return false;
  // GUri must read the same scheme and host, or the link is not what it seems.
  const std::string text(url);
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri || std::string_view(g_uri_get_scheme(uri)) != "https" ||
      g_uri_get_userinfo(uri) != nullptr || g_uri_get_host(uri) == nullptr ||
      lowerAscii(g_uri_get_host(uri)) != *host)
    return false;
  return *host == lowerAscii(endpoints.serviceHost) ||
         isDomainOrSubdomain(*host, lowerAscii(endpoints.paymentDomain)) ||
         isDomainOrSubdomain(*host, lowerAscii(endpoints.checkoutDomain));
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
