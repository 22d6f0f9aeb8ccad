// A target that refuses an APPEND: the source is a private Dovecot, the target a scripted peer
// that accepts LOGIN, CREATE and LOGOUT on any number of connections and answers the Nth
// APPEND with a NO (before the literal, as a server over quota does).
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "mail_server.h"
#include "migration/migration.h"
#include "scripted_imap.h"
#include "source_reading/sync_history.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;
using S = test::ScriptedImapServer;

// Answers the Nth APPEND (counted over every connection) with a NO before its literal, as a
// server over quota does; stores the others.
class RefusingTarget {
 public:
  explicit RefusingTarget(int refuse_at) : refuse_at_(refuse_at) {}

  AccountConfig account() const { return server_.account(); }
  std::vector<std::string> appends() {
    std::lock_guard lock(mu_);
    return appends_;
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  S::Reply answer(S::Peer& client, const S::Command& c) {
    if (!c.is("APPEND")) return S::Reply::Default;  // LOGIN, CREATE, LOGOUT
    int n;
    {
      std::lock_guard lock(mu_);
      appends_.push_back(c.tag + " " + c.text.substr(0, c.text.size() - 2));
      n = static_cast<int>(appends_.size());
    }
    if (n == refuse_at_) {
      client.send(c.tag + " NO [OVERQUOTA] Quota exceeded\r\n");
      return S::Reply::Answered;
    }
    client.send("+ go ahead\r\n");
    std::string data, end;
    if (!client.bytes(S::literal_at_end(c.text)->size, data) || !client.line(end))
      return S::Reply::End;
    {
      std::lock_guard lock(mu_);
      stored_.push_back(data);
    }
    client.send(c.tag + " OK APPEND completed\r\n");
    return S::Reply::Answered;
  }

  int refuse_at_;
  std::mutex mu_;
  std::vector<std::string> appends_;
  std::vector<std::string> stored_;
  S server_{S::session([this](S::Peer& client, const S::Command& c) { return answer(client, c); })};
};

TEST(MigrationAppendRefused, RunEndsWithTheTargetsTextAndKeepsWhatWasCopied) {
  MailServer& server = MailServer::get();
  server.reset("alice");
  server.seed("alice", "Done", make_message("done"));
  for (int i = 1; i <= 6; ++i) server.seed("alice", "INBOX", make_message("m" + std::to_string(i)));
  test::TempDir history_dir("qo-migrefuse");
  const fs::path& history = history_dir.path();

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
}

}  // namespace
}  // namespace qo
