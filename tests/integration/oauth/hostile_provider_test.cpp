// Hostile providers: every wait on one ends, every body from one is capped, and each failure says
// why in a fixed text. The waits under test are cut to a second so they end quickly.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "fake_provider.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

using test::CannedReply;
using test::FakeProvider;
using test::SilentListener;
using Send = CannedReply::Send;

// The process's peak resident size so far, in bytes.
size_t peak_memory() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<size_t>(u.ru_maxrss) * 1024;
}

TEST(HostileProvider, EveryRequestEndsWithAClearText) {
  FakeProvider fake;
  SilentListener silent;
  const std::string silent_http = "http://127.0.0.1:" + std::to_string(silent.port()) + "/token";
  const std::string silent_https = "https://127.0.0.1:" + std::to_string(silent.port()) + "/token";
  const size_t big = size_t{500} << 20;
  fake.reply("GET", "/stall", {.send = Send::StallAfterHeaders});
  fake.reply(
      "GET", "/trickle",
      {.body = std::string(200, ' '), .send = Send::Trickle, .gap = std::chrono::milliseconds(50)});
  fake.reply("GET", "/huge", {.body = "0", .send = Send::Huge, .huge_bytes = big});
  fake.reply("GET", "/huge-unannounced",
             {.body = "0", .send = Send::HugeUnannounced, .huge_bytes = big});
  fake.reply("GET", "/deep", {.body = std::string(100000, '[') + std::string(100000, ']')});

  const auto sending = [](const std::string& url, const std::string& reason) {
    return "error sending request for url (" + url + "): " + reason;
  };
  const std::string no_data = "Connection timed out: no data from the server for 1 s";
  // The cases about size get a stall limit a busy machine cannot reach while the fake still sends.
  const auto roomy = std::chrono::seconds(30);
  struct Case {
    const char* what;
    std::string url;
    std::string error;
    std::chrono::seconds stall = std::chrono::seconds(1);
  } cases[] = {
      {"accepts and never answers", silent_http, sending(silent_http, no_data)},
      {"never answers the TLS handshake", silent_https,
       sending(silent_https, "Connection timed out: no answer from 127.0.0.1 within 1 s")},
      {"headers, then silence", fake.base_url() + "/stall",
       sending(fake.base_url() + "/stall", no_data)},
      {"a trickle under the rate", fake.base_url() + "/trickle",
       sending(fake.base_url() + "/trickle",
               "Connection timed out: less than 100 B/s from the server for 1 s")},
      {"500 MB announced", fake.base_url() + "/huge",
       sending(fake.base_url() + "/huge", "Response too large"), roomy},
      {"500 MB without a length", fake.base_url() + "/huge-unannounced",
       sending(fake.base_url() + "/huge-unannounced", "Response too large"), roomy},
      {"100 000 nested arrays", fake.base_url() + "/deep",
       "error decoding response body: recursion limit exceeded at line 1 column 128", roomy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request request;
    request.url = c.url;
    request.limits.connect = std::chrono::seconds(1);
    request.limits.low_speed_bytes = 100;
    request.limits.low_speed = c.stall;
    const size_t memory_before = peak_memory();
    const auto start = std::chrono::steady_clock::now();
    auto reply = http::send(request);
    std::string error = reply ? "" : reply.error();
    if (reply) {
      auto doc = http::json_body(*reply);
      error = doc ? "parsed" : doc.error();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.stall + std::chrono::seconds(20));
    EXPECT_LT(peak_memory() - memory_before, http::kMaxReplyBody * 4) << "the body was held whole";
  }
}

// A service that drips its reply a few bytes a second is as good as silent: with the default rate
// it fails once the stall window has passed, instead of holding the request for as long as the
// body cap lets it (16 MiB at a byte a second is half a year).
TEST(HostileProvider, ADripIsCutOffAtTheDefaultRate) {
  FakeProvider fake;
  fake.reply("GET", "/drip",
             {.body = std::string(600, ' '),
              .send = Send::Trickle,
              .gap = std::chrono::milliseconds(100)});
  http::Request request;
  request.url = fake.base_url() + "/drip";
  request.limits.low_speed = std::chrono::seconds(2);  // the default rate, a short window
  auto reply = http::send(request);
  ASSERT_FALSE(reply.ok()) << "the drip was waited out";
  EXPECT_EQ(reply.error(),
            "error sending request for url (" + request.url +
                "): Connection timed out: less than 1024 B/s from the server for 2 s");
}

// A body of exactly the cap is still read whole.
TEST(HostileProvider, BodyCapIsInclusive) {
  FakeProvider fake;
  fake.reply("GET", "/exact",
             {.body = "x",
              .content_type = "text/plain",
              .send = Send::Huge,
              .huge_bytes = http::kMaxReplyBody});
  http::Request request;
  request.url = fake.base_url() + "/exact";
  auto reply = http::send(request);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body.size(), http::kMaxReplyBody);
}

}  // namespace
}  // namespace qo
