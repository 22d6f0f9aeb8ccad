/*
 * Sends GETs for one account, repeating a throttled or unavailable reply after the wait it names
 * and renewing the token once on a 401. get wraps get_with_retries, whose loop asks
 * wait_before_retry for a capped wait and sleeps in wait_unless_stopped, which a stop cuts short.
 * Renewed tokens go into one process-wide map, keyed by refresh token, that constructors and
 * renewals read first.
 */
#include "cloud_items/provider_requests.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "imap_service/oauth.h"

namespace qo {
namespace {

using std::chrono::seconds;

bool asks_to_wait(const http::Response& reply) {
  return reply.status == 429 || reply.status == 503;
}

// Waits `wait`; false when `stop` became Stopped first (or already was).
bool wait_unless_stopped(seconds wait, const std::shared_ptr<ControlByte>& stop) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  auto wake = std::make_shared<Wake>();
  // The callback holds its own share of Wake, so it never touches a freed object if it runs as
  // this function returns.
  StopHookRegistration hook;
  if (stop) {
    hook = stop->on_stop([wake] {
      std::lock_guard lock(wake->mu);
      wake->stopped = true;
      wake->cv.notify_all();
    });
  }
  std::unique_lock lock(wake->mu);
  // wait_for answers the predicate, true when the stop came first; stopped is set under the same
  // mutex, so a stop between check and sleep is not missed.
  return !wake->cv.wait_for(lock, wait, [&] { return wake->stopped; });
}

// The access tokens renewed by this process, by refresh token: every request for the same
// account takes up the token one of them renewed.
class RenewedTokens {
 public:
  std::optional<std::string> find(const std::string& refresh_token) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(refresh_token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& refresh_token, const std::string& access_token) {
    std::lock_guard lock(mu_);
    tokens_.insert_or_assign(refresh_token, access_token);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
};

RenewedTokens& renewed_tokens() {
  // Built on first use; its mutex lets concurrent requests share it.
  static RenewedTokens tokens;
  return tokens;
}

}  // namespace

std::optional<seconds> wait_before_retry(const http::Response& reply, int retried, seconds waited,
                                         std::chrono::system_clock::time_point now,
                                         const RetryPolicy& policy) {
  if (!asks_to_wait(reply) || retried >= policy.retries) return std::nullopt;
  const auto asked = http::retry_after_wait(reply, now);
  if (!asked) return std::nullopt;
  // With the default policy, Retry-After 90 gives 60, a second 60 brings waited to 120, still
  // allowed, and any third wait passes 120: long waits get two retries, short ones up to three.
  const seconds wait = std::min(*asked, policy.longest_wait);
  if (waited + wait > policy.total_wait) return std::nullopt;
  return wait;
}

ProviderRequests::ProviderRequests(const AccountConfig& account, std::shared_ptr<ControlByte> stop)
    : account_(account), stop_(std::move(stop)) {
  if (account_.refresh_token) {
    if (auto renewed = renewed_tokens().find(*account_.refresh_token)) account_.pass = *renewed;
  }
}

Result<http::Response> ProviderRequests::get_with_retries(const std::string& url,
                                                          const http::Fields& query) {
  seconds waited{0};
  for (int retried = 0;; ++retried) {
    auto reply = http::get(url, account_.pass, query, stop_);
    if (!reply) return reply;
    auto wait =
        wait_before_retry(*reply, retried, waited, std::chrono::system_clock::now(), kRetryPolicy);
    if (!wait) return reply;
    if (!wait_unless_stopped(*wait, stop_)) return http::request_cancelled(url);
    waited += *wait;
  }
}

Result<http::Response> ProviderRequests::get(const std::string& url, const http::Fields& query) {
  auto reply = get_with_retries(url, query);
  // Only the first 401 of this object leads to a renewal; later ones are answered as they stand.
  if (!reply || reply->status != 401 || renewed_) return reply;
  renewed_ = true;
  if (!account_.refresh_token) {
    renew_error_ = "Refresh Token missing";
    return reply;
  }
  // Another request may have renewed the token meanwhile; else this one renews it.
  auto shared = renewed_tokens().find(*account_.refresh_token);
  // A stored token other than the one in use was renewed elsewhere and is taken as is; one equal
  // to it was already refused, so a new one is fetched.
  if (shared && *shared != account_.pass) {
    account_.pass = *shared;
  } else {
    auto token = refresh_access_token(account_, stop_);
    if (!token) {
      // A renewal ended by a stop fails the call with its error instead of answering the old 401.
      if (stop_ && stop_->get() == Control::Stopped) return std::move(token).take_error();
      renew_error_ = token.error();
      return reply;
    }
    renewed_tokens().keep(*account_.refresh_token, *token);
  }
  return get_with_retries(url, query);
}

std::string ProviderRequests::refused_token_text() const {
  std::string text = "The provider refused the access token (HTTP 401)";
  if (renew_error_) return text + ", and it could not be renewed: " + *renew_error_;
  return text + " after it was renewed";
}

}  // namespace qo
