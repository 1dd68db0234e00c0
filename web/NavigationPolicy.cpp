/*
 * Decides what becomes of a navigation from the address's scheme and whether a link was clicked.
 * decideNavigation relies on urlScheme, and whatever it doesn't recognise is cancelled.
 */
#include "web/NavigationPolicy.h"

namespace quorvel::web {

// Gives the part before the first colon if it is a letter followed by letters, digits, plus, minus
// or dots. The view points into url.
std::optional<std::string_view> urlScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return url.substr(0, colon);
}

NavigationDecision decideNavigation(std::optional<std::string_view> url, bool linkActivated) {
  if (!url) return NavigationDecision::cancel;
  auto scheme = urlScheme(*url);
  if (!scheme) return NavigationDecision::cancel;
  if (*scheme == "quorvel" || *scheme == "about" || *scheme == "blob" || *scheme == "data")
    return NavigationDecision::allow;
  // Without a click, an https address falls through to cancel, so the page can't open the browser
  // by itself.
  if (linkActivated && *scheme == "https") return NavigationDecision::openExternally;
  return NavigationDecision::cancel;
}

}  // namespace quorvel::web
