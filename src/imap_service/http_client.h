// The one small HTTP helper every REST caller shares (token requests, Microsoft Graph, Google,
// Zoho). Each request uses a fresh libcurl handle: no connection, cookie or header is carried
// from one request to the next. No time-out is set. Only http and https are spoken, redirects are
// not followed, TLS is 1.2 or newer with the peer and its host name verified. libcurl does not
// read SSL_CERT_FILE on its own; when that variable is set it is used as the CA bundle.
//
// Error texts never hold a header value or a body (tokens and secrets travel in those):
//   "error sending request for url ({url}): {reason}"  the request could not be built or sent, or
//                                                      its reply not received
//   "error decoding response body: {reason}"           a body that had to be JSON is not
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/result.h"

namespace qo::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // absolute http(s) URL; query already in it, or added from `query`
  Fields query;                // appended form-encoded ("?" or "&" as the URL needs)
  Fields headers;              // extra header lines (name, value)
  std::optional<std::string> bearer;  // when set: "Authorization: Bearer {bearer}"
  std::string content_type;           // for a body
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;  // the bytes as received
  std::string content_type;

  bool success() const { return status >= 200 && status <= 299; }
};

// Sends one request and waits for the whole reply, whatever its status. Refused before anything is
// sent: a URL that is not http(s), and a header value (bearer token included) holding a control
// character (CR, LF, NUL, ...).
Result<Response> send(const Request& request);

// POST of an application/x-www-form-urlencoded body built from `fields` in the given order.
Result<Response> post_form(const std::string& url, const Fields& fields);

// GET with "Authorization: Bearer {bearer}" and optional query parameters.
Result<Response> get(const std::string& url, const std::string& bearer, const Fields& query = {});

// The body parsed as one JSON value (whatever the status), or "error decoding response body: ...".
Result<nlohmann::json> json_body(const Response& response);

// The body as text; bytes that are not valid UTF-8 become U+FFFD.
std::string text_body(const Response& response);

// The URL standard's form serializer: alphanumerics and "*-._" kept, space as "+", every other
// byte as %XX (upper-case hex). `form_encode` joins the pairs as "k=v&k=v".
std::string form_encode_component(std::string_view text);
std::string form_encode(const Fields& fields);

// Percent-encodes `text` as one URL path segment: unreserved characters (alphanumerics and
// "-._~") kept, everything else as %XX, so "/", "?", "#" and "%" can never change the path; a
// whole "." or ".." is encoded too (%2E, %2E%2E).
std::string path_segment(std::string_view text);

// Scheme, host and port of an absolute URL ("https://h:443/x" -> {"https", "h", "443"}; the port
// is the scheme's default when absent); all empty when `url` is not an absolute http(s) URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
Origin origin_of(std::string_view url);

}  // namespace qo::http
