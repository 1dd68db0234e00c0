// Which navigations the page's web view may perform. The page never leaves the
// bundle: a clicked https link opens in the person's browser, every other
// outside navigation is refused without notice. No GTK here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::web {

enum class NavigationDecision { allow, openExternally, cancel };

// url: the request's URL, none when it has none. linkActivated: the person
// clicked a link. Scheme comparisons are exact and case-sensitive.
NavigationDecision decideNavigation(std::optional<std::string_view> url, bool linkActivated);

// The scheme of a URL (the text before the first ':' when it is a valid
// scheme), or none.
std::optional<std::string_view> urlScheme(std::string_view url);

}  // namespace quorvel::web
