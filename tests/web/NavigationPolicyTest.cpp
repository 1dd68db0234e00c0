/*
 * Runs decideNavigation over a table of addresses, clicked and not clicked, and compares the
 * decisions. The click changes the outcome for the https address: clicked, it is opened
 * externally, otherwise it is cancelled. The quorvel, about, blob and data rows are allowed, while
 * near misses in spelling are cancelled.
 */
#include <gtest/gtest.h>

#include "web/NavigationPolicy.h"

using quorvel::web::decideNavigation;
using quorvel::web::NavigationDecision;

TEST(NavigationPolicy, Table) {
  struct Case {
    // No address at all is kept apart from an empty one, though both rows expect cancel.
    std::optional<std::string_view> url;
    bool clicked;
    NavigationDecision expected;
  } cases[] = {
      {std::nullopt, true, NavigationDecision::cancel},
      {"quorvel://app/index.html", false, NavigationDecision::allow},
      {"quorvel://app/other.html", true, NavigationDecision::allow},
      {"about:blank", false, NavigationDecision::allow},
      {"blob:quorvel://app/1234", false, NavigationDecision::allow},
      {"data:text/plain,hi", false, NavigationDecision::allow},
      {"https://example.org/", true, NavigationDecision::openExternally},
      {"https://example.org/", false, NavigationDecision::cancel},  // scripted or form
      {"http://example.org/", true, NavigationDecision::cancel},
      {"mailto:someone@example.org", true, NavigationDecision::cancel},
      {"file:///etc/passwd", true, NavigationDecision::cancel},
      {"HTTPS://example.org/", true, NavigationDecision::cancel},  // exact, case-sensitive
      {"Quorvel://app/", false, NavigationDecision::cancel},
      {"index.html", true, NavigationDecision::cancel},  // no scheme
      {"", true, NavigationDecision::cancel},
      {"1https://x", true, NavigationDecision::cancel},
  };
  // The missing address needs its own text here, since an empty optional must not be dereferenced.
  for (const auto& c : cases)
    EXPECT_EQ(decideNavigation(c.url, c.clicked), c.expected) << (c.url ? *c.url : "<none>");
}
