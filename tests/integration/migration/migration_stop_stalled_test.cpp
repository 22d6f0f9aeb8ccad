// A stop while the target holds an APPEND half-way: the target is the private Dovecot behind a
// small proxy that passes every connection through, but on an APPEND passes only half of the
// message's literal and then nothing more, so the client waits for an answer that never comes.
// The command went out whole, so the run waits for its answer after the stop, within the
// connection's inactivity limit (short here), and then ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mail_server.h"
#include "migration/migration.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MailServer;
using test::make_message;

class HalfAppendProxy {
 public:
  explicit HalfAppendProxy(uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = test::listen_on_loopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t = loopback(target_port_);
        if (connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          close(client);
          close(server);
          continue;
        }
        std::lock_guard lock(mu_);
        threads_.emplace_back([client, server] { pump(server, client); });
        threads_.emplace_back([this, client, server] { client_to_server(client, server); });
      }
    });
  }
  ~HalfAppendProxy() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return port_; }
  // Waits until an APPEND was cut (false after `limit`); returns the bytes of the literal passed.
  bool wait_for_cut(std::chrono::seconds limit, size_t& passed) {
    std::unique_lock lock(mu_);
    bool cut = cv_.wait_for(lock, limit, [this] { return cut_; });
    passed = passed_;
    return cut;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Reads with a bound on silence, so a test gone wrong cannot hang here.
  static ssize_t read_some(int fd, char* buf, size_t n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return -1;
    return recv(fd, buf, n, 0);
  }
  static void pump(int from, int to) {
    char buf[16384];
    ssize_t n;
    while ((n = read_some(from, buf, sizeof buf)) > 0)
      if (!send_all(to, buf, static_cast<size_t>(n))) break;
    shutdown(to, SHUT_RDWR);
    shutdown(from, SHUT_RDWR);
  }

  // Passes lines through until an APPEND line "... {n}"; then passes n/2 bytes and swallows the
  // rest until the client goes away, which closes the server's side too.
  void client_to_server(int client, int server) {
    std::string pending;
    size_t literal_left = 0;
    bool swallowing = false;
    char buf[16384];
    ssize_t n;
    while ((n = read_some(client, buf, sizeof buf)) > 0) {
      if (swallowing) continue;
      pending.append(buf, static_cast<size_t>(n));
      while (!swallowing) {
        if (literal_left > 0) {
          size_t take = std::min(literal_left, pending.size());
          send_all(server, pending.data(), take);
          pending.erase(0, take);
          literal_left -= take;
          if (literal_left > 0) break;  // more to come
          swallowing = true;
          mark_cut();
          break;
        }
        size_t nl = pending.find('\n');
        if (nl == std::string::npos) break;
        std::string line = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        send_all(server, line.data(), line.size());
        size_t open = line.rfind('{');
        if (line.find(" APPEND ") != std::string::npos && open != std::string::npos) {
          literal_left = std::stoul(line.substr(open + 1)) / 2;
          std::lock_guard lock(mu_);
          passed_ = literal_left;
        }
      }
    }
    shutdown(server, SHUT_RDWR);
    shutdown(client, SHUT_RDWR);
  }
  void mark_cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    cv_.notify_all();
  }

  uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  bool cut_ = false;
  size_t passed_ = 0;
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
  char tmpl[] = "/tmp/qo-migstall-XXXXXX";
  fs::path history = mkdtemp(tmpl);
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
  fs::remove_all(history);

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
