// What a window does with an address: only our own pages load; followed web and mail links go to
// the desktop; everything else is refused.
#include "app_shell/page_navigation.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

// Own pages load only from the exact host localhost or as about:blank or about:srcdoc, and only in
// the same window. Web links in any case and mail links are handed over only when followed.
// Unfollowed navigations and every other scheme, tel included, are refused.
TEST(PageNavigation, OnlyOwnPagesLoadAndOnlyFollowedWebAndMailLinksAreHandedOver) {
  using N = Navigation;
  struct Case {
    const char* address;
    bool new_window;
    bool followed;
    Navigation verdict;
  };
  const Case cases[] = {
      {"qo-app://localhost/index.html", false, false, N::Load},
      {"qo-app://localhost/splash.html", false, true, N::Load},
      {"about:blank", false, false, N::Load},
      {"about:srcdoc", false, false, N::Load},
      {"qo-app://localhost/index.html", true, true, N::Refuse},  // no window of ours opens
      {"qo-app://localhostx/index.html", false, true, N::Refuse},
      {"qo-app://evil/index.html", false, true, N::Refuse},
      {"about:blankx", false, false, N::Refuse},
      {"https://example.org/help", false, true, N::HandOver},
      {"HTTP://example.org/", false, true, N::HandOver},
      {"mailto:support@example.org", false, true, N::HandOver},
      {"https://example.org/", true, true, N::HandOver},
      {"https://example.org/", false, false, N::Refuse},  // a script or a redirect
      {"http://127.0.0.1:1/probe.html", false, false, N::Refuse},
      {"tel:+4912345", false, true, N::Refuse},
      {"file:///etc/passwd", false, true, N::Refuse},
      {"javascript:alert(1)", false, true, N::Refuse},
      {"data:text/html,<p>x", false, true, N::Refuse},
      {"quorvane-ostrevan://auth?code=1", false, true, N::Refuse},
      {"", false, true, N::Refuse},
  };
  // navigation_for takes the address, whether it would open a new window, and whether it was
  // followed.
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_for(c.address, c.new_window, c.followed), c.verdict)
        << c.address << " new_window=" << c.new_window << " followed=" << c.followed;
  }
}

// address_scheme returns the lower-cased text before the first colon, but only when it starts with
// a letter and holds only letters, digits, '+', '-' and '.'. Otherwise it returns empty, so
// "1http", a path and text with spaces give "".
TEST(PageNavigation, LogLinesNameOnlyTheScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.org/cb?code=secret", "https"},
      {"MailTo:x@example.org", "mailto"},
      {"qo-app://localhost/", "qo-app"},
      {"x-y.z+1:rest", "x-y.z+1"},
      {"no scheme here", ""},
      {"1http://x", ""},
      {"/relative:path", ""},
      {"", ""},
  };
  for (const auto& [address, scheme] : cases) EXPECT_EQ(address_scheme(address), scheme) << address;
}

}  // namespace
}  // namespace qo
