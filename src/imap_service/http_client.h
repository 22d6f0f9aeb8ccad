// The one small HTTP helper every REST caller shares (token requests, Microsoft Graph, Google,
// Zoho). Each request uses a fresh libcurl handle: no connection, cookie or header is carried
// from one request to the next. Only http and https are spoken, redirects are not followed, TLS is
// 1.2 or newer with the peer and its host name verified. libcurl does not read SSL_CERT_FILE on
// its own; when that variable is set it is used as the CA bundle.
//
// Every wait is bounded (Limits): the connection (TCP and TLS) must be made within a time, a
// transfer that stays slower than a rate for a time fails, and a body larger than a cap fails
// without the rest of it being read. A request given a stop signal ends as soon as the signal
// holds Stopped, whatever it is waiting for (the connection, the server's answer, more of the
// body): the wait is woken at once and the connection dropped.
//
// Error texts never hold a header value or a body (tokens and secrets travel in those):
//   "error sending request for url ({url}): {reason}"  the request could not be built or sent, or
//                                                      its reply not received
//   "error decoding response body: {reason}"           a body that had to be JSON is not
// Reasons of the limits ({n}, {rate}, {secs} from Limits; {host} from the URL):
//   "Connection timed out: no answer from {host} within {n} s"      connection not made
//   "Connection timed out: no data from the server for {secs} s"    nothing arrived for that long
//   "Connection timed out: less than {rate} B/s from the server for {secs} s"   a trickle
//   "Response too large"                                            body past max_body
//   "Request cancelled"                                             the stop signal was set
// Reasons of json_body: "recursion limit exceeded at line L column C" (arrays and objects nested
// deeper than kJsonMaxDepth, refused before parsing), "invalid JSON at line L column C",
// "unexpected end of input at line L column C".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared_state.h"
#include "records/result.h"

namespace qo::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Token and REST replies are JSON documents of modest size.
inline constexpr size_t kMaxReplyBody = size_t{16} << 20;

// The most pages one paged listing (next links, page tokens) follows: a service that still names
// a next page after this many is refused instead of followed for ever.
inline constexpr size_t kMaxListingPages = 10000;

struct Limits {
  std::chrono::seconds connect{15};  // name lookup, TCP connect and TLS handshake together
  // Per second: slower than this for `low_speed` fails the request. A reply that drips a few
  // bytes a second is as good as none, and would otherwise hold the request for as long as the
  // body cap lets it (16 MiB at a byte a second is half a year).
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed{120};
  size_t max_body = kMaxReplyBody;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // absolute http(s) URL; query already in it, or added from `query`
  Fields query;                // appended form-encoded ("?" or "&" as the URL needs)
  Fields headers;              // extra header lines (name, value)
  std::optional<std::string> bearer;  // when set: "Authorization: Bearer {bearer}"
  std::string content_type;           // for a body
  std::string body;
  Limits limits;
  std::shared_ptr<ControlByte> stop;  // when set: Stopped ends the request ("Request cancelled")
};

struct Response {
  long status = 0;
  std::string body;  // the bytes as received
  std::string content_type;
  std::string retry_after;  // the "Retry-After" header's value; "" when absent

  bool success() const { return status >= 200 && status <= 299; }
};

// The error of a request to `url` ended by its stop signal ("... Request cancelled"), also for a
// caller whose wait between requests the stop ended.
Error request_cancelled(const std::string& url);

// How long a reply's "Retry-After" asks to wait, read at `now`: a number of seconds, or an HTTP
// date (a date already past is no wait). None when the header is absent or is neither.
std::optional<std::chrono::seconds> retry_after_wait(const Response& response,
                                                     std::chrono::system_clock::time_point now);

// Sends one request and waits for the whole reply, whatever its status, within the request's
// limits. Refused before anything is sent: a URL that is not http(s), and a header value (bearer
// token included) holding a control character (CR, LF, NUL, ...).
Result<Response> send(const Request& request);

// POST of an application/x-www-form-urlencoded body built from `fields` in the given order.
// `stop` as in Request.
Result<Response> post_form(const std::string& url, const Fields& fields,
                           std::shared_ptr<ControlByte> stop = nullptr);

// GET with "Authorization: Bearer {bearer}" and optional query parameters; `stop` as in Request.
Result<Response> get(const std::string& url, const std::string& bearer, const Fields& query = {},
                     std::shared_ptr<ControlByte> stop = nullptr);

// The body parsed as one JSON value (whatever the status), or "error decoding response body: ...";
// a body nested too deeply is refused before it is parsed.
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
