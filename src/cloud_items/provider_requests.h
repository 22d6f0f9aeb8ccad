// The requests of one call to a provider's cloud service (Microsoft Graph, Google, Zoho) for one
// account, over a long unattended run:
//   - a reply 429 (throttled) or 503 (unavailable) that names a wait in Retry-After (seconds or an
//     HTTP date) is asked again after that wait, a few times, each wait and their sum capped; a stop ends the wait at once with the HTTP helper's
//     "Request cancelled" (no further request is made). The last reply is answered when no
//     retry is left.
//   - a reply 401 (the access token expired during the run) is asked again once with a token
//     renewed by the account's refresh token (refresh_access_token). A token renewed so is used by
//     every later request of the process for the same refresh token, so a long run renews once,
//     not once per item.
// The replies answered are what the service said last: the caller reads a 401 still standing
// through `refused_token_text`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "imap_service/http_client.h"
#include "records/result.h"

namespace qo {

struct RetryPolicy {
  int retries = 3;
  std::chrono::seconds longest_wait{60};  // a longer wait asked for is cut to this
  std::chrono::seconds total_wait{120};
};
inline constexpr RetryPolicy kRetryPolicy{};

// The wait before sending again a request answered `reply` after `retried` retries that waited
// `waited` in all: none when the status is not 429 or 503, the reply names no wait (see
// http::retry_after_wait), or no retry is left (`retries` made, or the capped wait would take the
// sum past `total_wait`).
std::optional<std::chrono::seconds> wait_before_retry(const http::Response& reply, int retried,
                                                      std::chrono::seconds waited,
                                                      std::chrono::system_clock::time_point now,
                                                      const RetryPolicy& policy = kRetryPolicy);

class ProviderRequests {
 public:
  ProviderRequests(const AccountConfig& account, std::shared_ptr<ControlByte> stop);

  // GET with the account's bearer token (see above). Errors: the HTTP helper's texts.
  Result<http::Response> get(const std::string& url, const http::Fields& query = {});

  // The text of a 401 that stood: "The provider refused the access token (HTTP 401)", then
  // ", and it could not be renewed: {why}" ({why} "Refresh Token missing" or
  // refresh_access_token's text) or " after it was renewed".
  std::string refused_token_text() const;

 private:
  Result<http::Response> get_with_retries(const std::string& url, const http::Fields& query);

  AccountConfig account_;  // `pass` the token in use
  std::shared_ptr<ControlByte> stop_;
  bool renewed_ = false;
  std::optional<std::string> renew_error_;
};

}  // namespace qo
