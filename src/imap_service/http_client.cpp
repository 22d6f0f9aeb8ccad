/*
 * Implements the shared HTTP helper over libcurl. `send` builds the final URL (adding the
 * form-encoded query) and refuses non-http(s) URLs, control characters and methods other than GET
 * and POST. It then configures a fresh easy handle and runs it on a private multi handle, so a
 * stop can wake the wait at once. One Transfer record is shared by the body, header and progress
 * callbacks, and `transfer_error` reads it afterwards to pick the error reason. `post_form` and
 * `get` only fill a Request; the encoders, `origin_of` and `retry_after_wait` stand alone.
 */
#include "imap_service/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "records/ascii.h"
#include "records/json_reader.h"
#include "records/utf8.h"

namespace qo::http {
namespace {

// curl_global_init must run once before any handle is made and is not thread-safe; call_once also
// makes concurrent first callers wait until it has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every byte below 0x20 counts, and DEL too, so CR, LF, NUL and tab are all refused in URLs and
// header lines.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Example: '/' (0x2F) becomes "%2F", from high nibble 2 and low nibble F. The cast to unsigned
// char keeps bytes at or above 0x80 from shifting as negative values.
void append_hex(std::string& out, char byte) {
  const auto c = static_cast<unsigned char>(byte);
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

using Clock = std::chrono::steady_clock;

// What the callbacks learn while a request runs.
struct Transfer {
  std::string body;
  // Copied from Limits by set_limits; on_body refuses any chunk that would take the body past it.
  size_t max_body = 0;
  bool too_large = false;
  curl_off_t moved = 0;                       // body bytes sent and received so far
  Clock::time_point moved_at = Clock::now();  // when `moved` last grew
  // Not owned: the Request's shared_ptr keeps the control alive for the whole of send.
  ControlByte* stop = nullptr;
  // Sticky once set, so transfer_error reports a cancellation whatever error code the abort
  // produced.
  bool cancelled = false;
  std::string retry_after;  // of the last response's header section

  bool stopped() {
    if (stop != nullptr && stop->get() == Control::Stopped) cancelled = true;
    return cancelled;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Written as a subtraction so the sum cannot overflow; body.size() never exceeds max_body, so it
  // cannot wrap either. Example: cap 100, body 90, chunk 20 gives 20 > 10, so the transfer is
  // marked too large.
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // any count but n ends the transfer; the rest is never read
  }
  t->body.append(data, n);
  return n;
}

// Keeps the value of a "Retry-After" header line; a new status line (after an interim response)
// starts the header section again.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // rfind at position 0 is a prefix test. Only the last response's Retry-After survives, because
  // each new status line clears it.
  if (line.rfind("HTTP/", 0) == 0) t->retry_after.clear();
  constexpr std::string_view kName = "retry-after:";
  // The name is matched case-insensitively, and a line holding only the name is ignored.
  if (line.size() > kName.size() && ascii::iequals(line.substr(0, kName.size()), kName))
    t->retry_after = std::string(ascii::trim(line.substr(kName.size())));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  // Records when data last moved, so timeout_reason can tell "nothing arrived" apart from "too
  // little arrived".
  if (received + sent != t->moved) {
    t->moved = received + sent;
    t->moved_at = Clock::now();
  }
  return t->stopped() ? 1 : 0;  // non-zero aborts the transfer
}

void set_limits(CURL* h, const Limits& limits, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(limits.connect).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed.count()));
  // A length announced past the cap fails before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  t.max_body = limits.max_body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Without NOPROGRESS set to 0, libcurl never calls the progress callback, and then neither the
  // stop check nor the moved_at tracking would run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

Error send_error(const std::string& url, std::string_view reason) {
  return err(fmt::format("error sending request for url ({}): {}", url, reason));
}

// The reason a timed-out request gives: the connection was never made, nothing arrived, or too
// little did.
std::string timeout_reason(CURL* h, const std::string& url, const Limits& limits,
                           const Transfer& t) {
  curl_off_t connected_after = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &connected_after);
  // A zero pretransfer time means the transfer never got past connecting, which chooses the
  // connect-time-out text.
  if (connected_after == 0) {
    return fmt::format("Connection timed out: no answer from {} within {} s", origin_of(url).host,
                       limits.connect.count());
  }
  // If nothing moved for the whole low-speed window it is reported as no data; otherwise bytes did
  // arrive, only below the rate.
  if (Clock::now() - t.moved_at >= limits.low_speed) {
    return fmt::format("Connection timed out: no data from the server for {} s",
                       limits.low_speed.count());
  }
  return fmt::format("Connection timed out: less than {} B/s from the server for {} s",
                     limits.low_speed_bytes, limits.low_speed.count());
}

Error transfer_error(CURL* h, CURLcode rc, const std::string& url, const Limits& limits,
                     const Transfer& t, const char* errbuf) {
  // Order matters: an abort from the progress callback and the 0 returned by on_body both also
  // produce generic error codes, so these flags are checked first.
  if (t.cancelled) return request_cancelled(url);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return send_error(url, "Response too large");
  if (rc == CURLE_OPERATION_TIMEDOUT) return send_error(url, timeout_reason(h, url, limits, t));
  // libcurl's error buffer holds the more specific message when it has one; otherwise the code's
  // generic text is used.
  return send_error(url, errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc));
}

struct Multi {
  CURLM* m = curl_multi_init();
  CURL* added = nullptr;
  ~Multi() {
    // The easy handle is only detached here; it stays owned by Easy, which frees it after this
    // Multi is gone.
    if (added) curl_multi_remove_handle(m, added);
    if (m) curl_multi_cleanup(m);
  }
};

// The longest one wait for the socket lasts (libcurl's own timers may shorten it); a stop ends it
// sooner through curl_multi_wakeup.
constexpr int kLongestPollMs = 1000;

// The result of the transfer, once libcurl reports it done.
CURLcode finished_transfer(CURLM* m) {
  int left = 0;
  // Only one handle is ever added, so the first DONE message is its result; CURLE_RECV_ERROR
  // stands in when none is found.
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  return CURLE_RECV_ERROR;
}

// Runs the transfer on `h` to its end. The wait for the socket is bounded by libcurl's own timers
// (connect time-out, low-speed check), and a stop of `t.stop` wakes it at once and ends it.
CURLcode perform(CURL* h, Transfer& t) {
  Multi multi;
  if (!multi.m || curl_multi_add_handle(multi.m, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  multi.added = h;
  StopHookRegistration wake;
  // `wake` is declared after `multi`, so it is destroyed first, before the multi handle its hook
  // captures is cleaned up.
  if (t.stop) wake = t.stop->on_stop([m = multi.m] { curl_multi_wakeup(m); });
  int running = 1;
  // The stop is checked before every perform step; a wakeup ends the poll early, and the next
  // check ends the loop.
  while (!t.stopped()) {
    if (curl_multi_perform(multi.m, &running) != CURLM_OK) return CURLE_RECV_ERROR;
    if (running == 0) return finished_transfer(multi.m);
    if (curl_multi_poll(multi.m, nullptr, 0, kLongestPollMs, nullptr) != CURLM_OK)
      return CURLE_RECV_ERROR;
  }
  // Reached only once stopped() is true, so transfer_error reports "Request cancelled".
  return CURLE_ABORTED_BY_CALLBACK;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

// Example: "a b/c" becomes "a+b%2Fc".
std::string form_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (ascii::is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      append_hex(out, c);
  }
  return out;
}

std::string form_encode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode_component(k);
    out += '=';
    out += form_encode_component(v);
  }
  return out;
}

std::string path_segment(std::string_view text) {
  // "." and ".." would be taken as path steps and the request would reach another resource.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += c;
    else
      append_hex(out, c);
  }
  return out;
}

Origin origin_of(std::string_view url) {
  Origin o;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = ascii::lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return {};  // no user info accepted
  std::string host;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = std::string(authority.substr(0, close + 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = std::string(after.substr(1));
    }
  } else {
    // rfind picks the last colon. With no colon, substr(0, npos) keeps the whole authority. "h:"
    // leaves an empty port, which gets the scheme's default below.
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) return {};
  // A port with any non-digit fails the whole URL; its length is not bounded.
  for (char c : port)
    if (c < '0' || c > '9') return {};
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  o.scheme = scheme;
  o.host = ascii::lower(host);
  o.port = port;
  return o;
}

Result<Response> send(const Request& request) {
  global_init_once();
  std::string url = request.url;
  if (!request.query.empty()) {
    // A URL that already has a query gets the parameters joined on with '&'.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(request.query);
  }
  // The checks run on the final URL, so query parameters are covered too.
  if (origin_of(url).scheme.empty()) return send_error(url, "not an http(s) URL");
  if (has_control_char(url)) return send_error(url, "invalid URL");
  if (request.method != "GET" && request.method != "POST")
    return send_error(url, "unsupported method");

  Easy easy;
  if (!easy.h) return send_error(url, "cannot create an HTTP handle");
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.stop = request.stop.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when requests run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  set_limits(h, request.limits, transfer);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvane-ostrevan");

  std::vector<std::pair<std::string, std::string>> lines = request.headers;
  // The bearer line joins the extra headers before the check loop, so a token holding CR or LF is
  // refused before anything is sent.
  if (request.bearer) lines.emplace_back("Authorization", "Bearer " + *request.bearer);
  if (request.method == "POST" && !request.content_type.empty())
    lines.emplace_back("Content-Type", request.content_type);
  for (const auto& [name, value] : lines) {
    if (name.empty() || has_control_char(name) || name.find(':') != std::string::npos ||
        has_control_char(value))
      return send_error(url, fmt::format("invalid value for header {}", name));
    std::string line = name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // curl adds "Expect: 100-continue" to larger POSTs; no server here needs it.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy POSTFIELDS; request.body stays alive because `request` outlives
    // perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  // Reset just before the transfer, so handle setup is not counted as time without data.
  transfer.moved_at = Clock::now();
  CURLcode rc = perform(h, transfer);
  if (rc != CURLE_OK) return transfer_error(h, rc, url, request.limits, transfer, errbuf);

  Response r;
  // The status is read whatever its value: a non-2xx reply is still a successful send here.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
  r.retry_after = std::move(transfer.retry_after);
  r.body = std::move(transfer.body);
  return r;
}

Result<Response> post_form(const std::string& url, const Fields& fields,
                           std::shared_ptr<ControlByte> stop) {
  Request r;
  r.stop = std::move(stop);
  r.method = "POST";
  r.url = url;
  r.content_type = "application/x-www-form-urlencoded";
  r.body = form_encode(fields);
  return send(r);
}

Result<Response> get(const std::string& url, const std::string& bearer, const Fields& query,
                     std::shared_ptr<ControlByte> stop) {
  Request r;
  r.stop = std::move(stop);
  r.url = url;
  r.bearer = bearer;
  r.query = query;
  return send(r);
}

Error request_cancelled(const std::string& url) { return send_error(url, "Request cancelled"); }

// Examples: "120" gives 120 s; a ten-digit number gives 999,999,999 s; an HTTP date gives its
// distance from `now`, and a past date gives 0.
std::optional<std::chrono::seconds> retry_after_wait(const Response& response,
                                                     std::chrono::system_clock::time_point now) {
  const std::string_view value = ascii::trim(response.retry_after);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // More digits than any wait worth keeping (a year has eight) are read as that long.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    // At most nine digits, so stol cannot overflow.
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  const time_t date = curl_getdate(std::string(value).c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read as a date, which yields no wait.
  if (date < 0) return std::nullopt;
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::from_time_t(date) - now);
  return std::max(wait, std::chrono::seconds(0));
}

Result<nlohmann::json> json_body(const Response& response) {
  auto value = parse_json_value(response.body);
  if (!value) return err("error decoding response body: " + value.error());
  return value;
}

std::string text_body(const Response& response) { return utf8::repaired(response.body); }

}  // namespace qo::http
