// The account service's fixed rules: which paths the page may call, what a
// sign-in token looks like, and which web pages "open" may show. Pure
// functions, so they are tested as tables.
#pragma once

#include <string>
#include <string_view>

#include "account/AccountSettings.h"

namespace quorvel::account {

// One or two lower-case ASCII words joined by one slash, no leading slash:
// "^[a-z]+(/[a-z]+)?$".
bool isAccountPath(std::string_view path);

// Exactly 43 characters of the URL-safe base64 alphabet: "^[A-Za-z0-9_-]{43}$".
bool isToken(std::string_view text);

// An https URL with a host that is the service's host (no subdomains), or
// the payment or checkout domain or one of their subdomains; hosts compared
// after lower-casing. The scheme must be written "https" exactly, and a link
// a browser could read with another host than ours is refused first: a
// backslash, a space, tab, line break or other control character, anything
// outside ASCII, user info, a percent escape or an IP literal in the host.
bool isAllowedLink(std::string_view url, const AccountEndpoints& endpoints);

// "Quorvel couldn’t reach HOST. Check your connection and try again."
std::string offlineText(const AccountEndpoints& endpoints);

}  // namespace quorvel::account
