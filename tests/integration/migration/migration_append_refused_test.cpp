// A target that refuses an APPEND: the source is a private Dovecot, the target a small scripted
// peer that accepts LOGIN, CREATE and LOGOUT on any number of connections and answers the Nth
// APPEND with a NO (before the literal, as a server over quota does).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mail_server.h"
#include "migration/migration.h"
#include "migration/sync_history.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;

class RefusingTarget {
 public:
  explicit RefusingTarget(int refuse_at) : refuse_at_(refuse_at) {
    fd_ = test::listen_on_loopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~RefusingTarget() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : clients_) t.join();
  }

  AccountConfig account() const {
    AccountConfig a;
    a.server = "127.0.0.1";
    a.port = port_;
    a.user = "user";
    a.pass = "pass";
    return a;
  }
  std::vector<std::string> appends() {
    std::lock_guard lock(mu_);
    return appends_;
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  static bool read_line(int c, std::string& line) {
    line.clear();
    char ch;
    while (recv(c, &ch, 1, 0) == 1) {
      line += ch;
      if (ch == '\n') return true;
    }
    return false;
  }
  static void put(int c, const std::string& s) { send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  void serve(int c) {
    put(c, "* OK scripted target ready\r\n");
    std::string line;
    while (read_line(c, line)) {
      std::string tag = line.substr(0, line.find(' '));
      std::string rest = line.substr(tag.size() + 1);
      if (rest.rfind("APPEND ", 0) == 0) {
        int n;
        {
          std::lock_guard lock(mu_);
          appends_.push_back(line.substr(0, line.size() - 2));
          n = static_cast<int>(appends_.size());
        }
        if (n == refuse_at_) {
          put(c, tag + " NO [OVERQUOTA] Quota exceeded\r\n");
          continue;
        }
        size_t open = line.rfind('{');
        size_t size = std::stoul(line.substr(open + 1));
        put(c, "+ go ahead\r\n");
        std::string data(size, '\0');
        size_t got = 0;
        while (got < size) {
          ssize_t r = recv(c, data.data() + got, size - got, 0);
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
        read_line(c, line);  // the CR LF that ends the command
        {
          std::lock_guard lock(mu_);
          stored_.push_back(data);
        }
        put(c, tag + " OK APPEND completed\r\n");
      } else if (rest.rfind("LOGOUT", 0) == 0) {
        put(c, "* BYE logging out\r\n" + tag + " OK LOGOUT completed\r\n");
        break;
      } else {
        put(c, tag + " OK done\r\n");  // LOGIN, CREATE
      }
    }
    close(c);
  }

  int refuse_at_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> clients_;
  std::vector<std::string> appends_;
  std::vector<std::string> stored_;
};

TEST(MigrationAppendRefused, RunEndsWithTheTargetsTextAndKeepsWhatWasCopied) {
  MailServer& server = MailServer::get();
  server.reset("alice");
  server.seed("alice", "Done", make_message("done"));
  for (int i = 1; i <= 6; ++i) server.seed("alice", "INBOX", make_message("m" + std::to_string(i)));
  char tmpl[] = "/tmp/qo-migrefuse-XXXXXX";
  fs::path history = mkdtemp(tmpl);

  RefusingTarget target(/*refuse_at=*/6);  // the fifth message of INBOX
  FilterSettings filters;
  filters.maintain_folder_tree = true;
  Status st =
      migrate_mailboxes({"Done", "INBOX"}, filters, server.account("alice"), target.account(),
                        "Copy", std::make_shared<ControlByte>(), nullptr, history);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to append message to target: No Response: Quota exceeded");

  // Empty flag list, no date; the refused message's bytes were never sent.
  auto appends = target.appends();
  ASSERT_EQ(appends.size(), 6u);
  EXPECT_EQ(appends[0].substr(appends[0].find(' ') + 1, 22), "APPEND \"Copy/Done\" () ");
  EXPECT_EQ(appends[5].substr(appends[5].find(' ') + 1, 23), "APPEND \"Copy/INBOX\" () ");
  EXPECT_EQ(target.stored().size(), 5u);

  // The finished folder keeps its history; the broken one's says how far it got (in doubt: a
  // batch may have been under way).
  const HistoryKey key = migration_history_key(filters, target.account(), "Copy");
  auto done = get_folder_sync_state(history, key, "Done");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->in_doubt);
  auto broken = get_folder_sync_state(history, key, "INBOX");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->in_doubt);
  EXPECT_EQ(broken->last_uid, 4u);
  fs::remove_all(history);
}

}  // namespace
}  // namespace qo
