// The HTTP helper's encoders and refusals, and the endpoint overrides.
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "imap_service/endpoints.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

using test::FakeProvider;
using test::ScopedEnv;

// Each row gives one input and the expected output of both encoders. The form encoder keeps
// letters, digits and "*-._", turns a space into "+" and percent-encodes "~". The path-segment
// encoder keeps "-._~", writes a space as "%20" and encodes "*". A segment made only of "." or
// ".." is encoded whole, so it cannot act as a dot segment, while "..." passes unchanged.
TEST(HttpEncoding, FormAndPathSegment) {
  struct Case {
    std::string in, form, segment;
  } cases[] = {
      {"", "", ""},
      {"aZ09*-._~", "aZ09*-._%7E", "aZ09%2A-._~"},
      {"a b", "a+b", "a%20b"},
      {"/?#%&=+", "%2F%3F%23%25%26%3D%2B", "%2F%3F%23%25%26%3D%2B"},
      {"..", "..", "%2E%2E"},
      {".", ".", "%2E"},
      {"...", "...", "..."},
      {"\xc3\xa9\r\n", "%C3%A9%0D%0A", "%C3%A9%0D%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::form_encode_component(c.in), c.form) << c.in;
    EXPECT_EQ(http::path_segment(c.in), c.segment) << c.in;
  }
  // form_encode joins pairs with "&" and "=" and encodes keys and values alike; an empty value
  // still gets its "=".
  EXPECT_EQ(http::form_encode({{"a b", "1&2"}, {"c", ""}}), "a+b=1%262&c=");
}

// A row with an empty Origin is a URL that origin_of refuses: it has user info, a scheme other
// than http or https, a port that is not a number, no scheme, or no host. For an accepted URL the
// scheme and host are lowercased and the port defaults to 443 for https and 80 for http. An IPv6
// host keeps its brackets.
TEST(HttpEncoding, OriginOf) {
  struct Case {
    std::string url;
    http::Origin origin;
  } cases[] = {
      {"https://Graph.Microsoft.com/v1.0?x", {"https", "graph.microsoft.com", "443"}},
      {"http://127.0.0.1:8080/a", {"http", "127.0.0.1", "8080"}},
      {"http://[::1]:9/", {"http", "[::1]", "9"}},
      {"HTTP://h", {"http", "h", "80"}},
      {"https://user@evil/", {}},
      {"ftp://h/", {}},
      {"https://h:8x/", {}},
      {"//h/x", {}},
      {"https:///x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(http::origin_of(c.url), c.origin) << c.url;
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  FakeProvider fake;
  fake.reply("GET", "/x", {200, "{}"});
  // Each token holds a line break, a NUL or another control byte that could break or split the
  // Authorization header. All are refused with one fixed text that does not repeat the token.
  for (const std::string& token : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                                   std::string("a\0b", 3), std::string("\x7f")}) {
    auto r = http::get(fake.base_url() + "/x", token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error sending request for url (" + fake.base_url() +
                             "/x): invalid value for header Authorization");
  }
  // A URL with a file scheme is refused before sending; only the start of the error text is fixed.
  auto r = http::get("file:///etc/passwd", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error sending request", 0), 0u);
  // None of the refused calls reached the fake.
  EXPECT_TRUE(fake.requests().empty());

  // A good request: one bearer header, query appended form-encoded.
  auto ok = http::get(fake.base_url() + "/x?a=1", "tok en", {{"b", "c d"}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok en");
  // The extra parameter is form-encoded and joined with "&" after the query the URL already had.
  EXPECT_EQ(reqs[0].query, "a=1&b=c+d");
}

// In these rows each byte of an invalid sequence, whether a stray byte, a truncated lead, an
// overlong form or a surrogate, becomes one replacement sequence. Valid input, including four-byte
// sequences, passes through unchanged.
TEST(HttpClient, TextBodyReplacesInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) {
    http::Response r;
    r.body = c.in;
    EXPECT_EQ(http::text_body(r), c.out);
  }
}

// An override is accepted for https to any host. Plain http is accepted only for a loopback host:
// any 127.x address, localhost or [::1]. Lookalike hosts, user info, a query, a malformed address
// and a space in the host are all refused.
TEST(Endpoints, OverridesOnlyForHttpsOrLoopback) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://example.com", true},   {"https://example.com/base", true},
      {"http://127.0.0.1:1234", true}, {"http://127.9.8.7", true},
      {"http://localhost:99/x", true}, {"http://[::1]:80", true},
      {"http://example.com", false},   {"http://127.0.0.1.evil.com", false},
      {"http://10.0.0.1", false},      {"http://127.0.0.1@evil.com", false},
      {"ftp://127.0.0.1", false},      {"https://example.com/?q", false},
      {"http://1270.0.0.1", false},    {"https://exa mple.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptable_base_url(c.url), c.accepted) << c.url;

  // defaults() gives the built-in endpoints, which a refused override leaves in place.
  const Endpoints d = Endpoints::defaults();
  {
    // The trailing slash of the accepted override is dropped. The refused people override leaves
    // that endpoint at its default, and the tasks endpoint, which has no override, is not
    // affected.
    ScopedEnv good("QO_MICROSOFT_GRAPH_BASE_URL", "http://127.0.0.1:5/graph/");
    ScopedEnv bad("QO_GOOGLE_PEOPLE_BASE_URL", "http://people.example.com");
    Endpoints e = Endpoints::current();
    EXPECT_EQ(e.microsoft_graph, "http://127.0.0.1:5/graph");
    EXPECT_EQ(e.google_people, d.google_people);
    EXPECT_EQ(e.google_tasks, d.google_tasks);
  }
  // Once the ScopedEnv objects are gone, current() reads the environment again and the default
  // comes back.
  EXPECT_EQ(Endpoints::current().microsoft_graph, "https://graph.microsoft.com");
}

TEST(Endpoints, ZohoRegionsAndServerTests) {
  // zoho_url fills in "{region}" only for the six regions listed here. Any other text is refused
  // with an error that names it, including an empty region, a different case, extra host parts, a
  // path or a port.
  for (const char* region : {"com", "eu", "in", "com.cn", "com.au", "jp"}) {
    auto url = zoho_url("https://accounts.zoho.{region}", region);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, std::string("https://accounts.zoho.") + region);
  }
  for (const char* region : {"", "de", "COM", "com.evil.net", "eu/x", "com:443@evil"}) {
    auto url = zoho_url("https://accounts.zoho.{region}", region);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), std::string("Unsupported Zoho region: ") + region);
  }
  // The region is whatever follows the last "zoho.", so "zoho.a.zoho.in" gives "in" and
  // "imap.zoho." gives an empty region. With no "zoho." at all, the whole server text is returned.
  struct Case {
    std::string server, region;
  } cases[] = {
      {"imap.zoho.eu", "eu"}, {"imap.zoho.com.au", "com.au"}, {"zoho.a.zoho.in", "in"},
      {"imap.zoho.", ""},     {"imapzoho", "imapzoho"},
  };
  for (const auto& c : cases) EXPECT_EQ(zoho_region_of_server(c.server), c.region) << c.server;
  // A name containing "office365" counts as Microsoft, while "imap.Outlook.com" does not.
  EXPECT_TRUE(is_microsoft_server("outlook.office365.com"));
  EXPECT_TRUE(is_microsoft_server("my-office365-host"));
  EXPECT_FALSE(is_microsoft_server("imap.Outlook.com"));
  EXPECT_TRUE(is_zoho_server("imap.zoho.eu"));
}

}  // namespace
}  // namespace qo
