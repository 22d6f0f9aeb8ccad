// A stop while the target holds an APPEND half-way: the target is the private Dovecot behind a
// scripted proxy that passes every connection through, but on an APPEND passes only half of the
// message's literal and then nothing more, so the client waits for an answer that never comes.
// The command went out whole, so the run waits for its answer after the stop, within the
// connection's inactivity limit (short here), and then ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mail_server.h"
#include "migration/migration.h"
#include "scripted_imap.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MailServer;
using test::make_message;
using S = test::ScriptedImapServer;

class HalfAppendProxy {
 public:
  explicit HalfAppendProxy(uint16_t target_port) : target_port_(target_port) {}

  uint16_t port() const { return proxy_.port(); }
  // Waits until an APPEND was cut (false after `limit`); returns the bytes of the literal passed.
  bool wait_for_cut(std::chrono::seconds limit, size_t& passed) {
    std::unique_lock lock(mu_);
    bool cut = cv_.wait_for(lock, limit, [this] { return cut_; });
    passed = passed_;
    return cut;
  }

 private:
  // Passes lines through until an APPEND line "... {n}"; then passes n/2 bytes and swallows the
  // rest until the client goes away, which closes the server's side too.
  void serve(S::Peer& client) {
    S::relay_lines(client, target_port_,
                   [this](const std::string& line, S::Peer& from, S::Peer& server) {
                     server.send(line);
                     auto literal = S::literal_at_end(line);
                     if (line.find(" APPEND ") == std::string::npos || !literal) return true;
                     std::string half;
                     if (!from.bytes(literal->size / 2, half)) return false;
                     server.send(half);
                     mark_cut(half.size());
                     while (from.some(half)) {
                     }
                     return false;
                   });
  }
  void mark_cut(size_t passed) {
    std::lock_guard lock(mu_);
    passed_ = passed;
    cut_ = true;
    cv_.notify_all();
  }

  uint16_t target_port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cut_ = false;
  size_t passed_ = 0;
  S proxy_{[this](S::Peer& client) { serve(client); }};
};

TEST(MigrationStopStalled, StopDuringAHeldAppendEndsWithinTheIdleLimitAndLeavesNoMessage) {
  MailServer& server = MailServer::get();
  server.reset("alice");
  server.reset("bob");
  server.seed("alice", "INBOX",
              make_message("big", "ann@example.org", "bob@example.net", std::nullopt, "",
                           std::string(8000, 'x')));
  HalfAppendProxy proxy(static_cast<uint16_t>(server.port()));
  AccountConfig target = server.account("bob");
  target.port = proxy.port();
  test::TempDir history_dir("qo-migstall");
  const fs::path& history = history_dir.path();
  auto control = std::make_shared<ControlByte>();

  std::atomic<bool> done{false};
  Status result;
  std::chrono::steady_clock::time_point ended;
  std::thread runner([&] {
    ImapConnectOptions options;
    options.idle_limit = 5s;
    result = migrate_mailboxes({"INBOX"}, FilterSettings{}, server.account("alice"), target, "Copy",
                               control, nullptr, history, options);
    ended = std::chrono::steady_clock::now();
    done = true;
  });
  size_t passed = 0;
  bool cut = proxy.wait_for_cut(20s, passed);
  EXPECT_TRUE(cut);
  EXPECT_GT(passed, 1000u);
  std::this_thread::sleep_for(300ms);  // the client now waits for the APPEND's answer
  EXPECT_FALSE(done.load());
  auto stopped_at = std::chrono::steady_clock::now();
  control->set(Control::Stopped);
  runner.join();

  EXPECT_TRUE(result) << result.error();  // a stopped run is a success
  EXPECT_LT(ended - stopped_at, 60s);     // the idle limit, on a machine five times slower
  // Dovecot dropped the half-sent message: the folder exists and holds nothing.
  auto names = test::dovecot().mailboxes("bob");
  EXPECT_NE(std::find(names.begin(), names.end(), "Copy"), names.end());
  for (int i = 0; i < 50 && !test::dovecot().messages("bob", "Copy").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(test::dovecot().messages("bob", "Copy").empty());
}

}  // namespace
}  // namespace qo
