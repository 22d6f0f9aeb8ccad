// The migration's batches against a scripted target: the source is the private Dovecot, the
// target a scripted peer that announces the capabilities a case asks for, takes MULTIAPPEND
// commands (with "{n+}" or "{n}" literals) and single APPENDs, stores a command's messages only
// once the command ends, and refuses every command that holds a chosen message (after reading it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "imap_service/connect.h"
#include "mail_server.h"
#include "migration/migration.h"
#include "scripted_imap.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MailServer;
using test::make_message;

using S = test::ScriptedImapServer;

// A scripted source's first steps: greeting, LOGIN (a1) and LIST "" "" (a2).
std::vector<S::Step> source_opening() {
  return {S::send("* OK ready\r\n"), S::line(), S::send("a1 OK\r\n"), S::line(),
          S::send("* LIST () \"/\" \"\"\r\na2 OK\r\n")};
}

// The UID FETCH response of one message body.
std::string body_response(uint32_t uid, const std::string& message) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(message.size()) + "}\r\n" + message + ")\r\n";
}

class BatchTarget {
 public:
  // `caps`: the words after "* CAPABILITY IMAP4rev1". `refuse`: a text that marks the message
  // refused. `on_message`: called with each message as it is read (its command not yet ended);
  // returning false closes the connection at once. `before_plus`: called with the number of
  // messages read so far before each "+" the target sends.
  BatchTarget(std::string caps, std::string refuse,
              std::function<bool(const std::string&)> on_message = {},
              std::function<void(size_t)> before_plus = {})
      : caps_(std::move(caps)),
        refuse_(std::move(refuse)),
        on_message_(std::move(on_message)),
        before_plus_(std::move(before_plus)) {}

  AccountConfig account() const { return server_.account(); }
  // The messages stored, and the message count of each APPEND command, in order.
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::vector<size_t> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // An APPEND command from its first line on: each message is "(...) {n}" or "{n+}" at the end
  // of a line; the line after a literal either ends the command or names the next message.
  bool append(S::Peer& c, const std::string& tag, std::string line) {
    std::vector<std::string> messages;
    while (auto literal = S::literal_at_end(line)) {
      if (!literal->plus) {
        if (before_plus_) before_plus_(read_);
        c.send("+ go ahead\r\n");
      }
      std::string data;
      if (!c.bytes(literal->size, data)) return false;
      ++read_;
      if (on_message_ && !on_message_(data)) return false;
      messages.push_back(std::move(data));
      if (!c.line(line)) return false;
    }
    bool refused = false;
    for (const auto& m : messages) refused = refused || m.find(refuse_) != std::string::npos;
    std::lock_guard lock(mu_);
    commands_.push_back(messages.size());
    if (refused) {
      c.send(tag + " NO [OVERQUOTA] Quota exceeded\r\n");
      return true;
    }
    for (auto& m : messages) stored_.push_back(std::move(m));
    c.send(tag + " OK APPEND completed\r\n");
    return true;
  }

  S::Reply answer(S::Peer& c, const S::Command& command) {
    if (command.is("APPEND"))
      return append(c, command.tag, command.text) ? S::Reply::Answered : S::Reply::End;
    if (command.is("CAPABILITY"))
      c.send("* CAPABILITY IMAP4rev1 " + caps_ + "\r\n" + command.tag + " OK done\r\n");
    else if (command.is("LIST"))
      c.send("* LIST (\\Noselect) \"/\" \"\"\r\n" + command.tag + " OK done\r\n");
    else
      return S::Reply::Default;  // LOGIN, CREATE, LOGOUT
    return S::Reply::Answered;
  }

  std::string caps_, refuse_;
  std::function<bool(const std::string&)> on_message_;
  std::function<void(size_t)> before_plus_;
  size_t read_ = 0;
  std::mutex mu_;
  std::vector<std::string> stored_;
  std::vector<size_t> commands_;
  S server_{
      S::session([this](S::Peer& c, const S::Command& command) { return answer(c, command); })};
};

// Passes every connection through to the private Dovecot, but hides LITERAL+ from the client,
// so each message of a batch waits for the server's "+"; before passing on the nth "+" it calls
// `before_plus(n)` (n from 1).
class ContinuationProxy {
 public:
  ContinuationProxy(uint16_t server_port, std::function<void(size_t)> before_plus)
      : server_port_(server_port), before_plus_(std::move(before_plus)) {}
  uint16_t port() const { return proxy_.port(); }

 private:
  // The server's side, line by line (the target connection carries no literals towards us).
  void serve(S::Peer& client) {
    auto server = S::Peer::connect_to(server_port_);
    if (!server) return;
    std::thread up([&] { S::relay(client, *server); });
    std::string line;
    while (server->line(line)) {
      for (size_t at; (at = line.find(" LITERAL+")) != std::string::npos;) line.erase(at, 9);
      if (line[0] == '+') before_plus_(++pluses_);
      client.send(line);
    }
    client.shut();
    server->shut();
    up.join();
  }

  uint16_t server_port_;
  std::function<void(size_t)> before_plus_;
  std::atomic<size_t> pluses_ = 0;
  S proxy_{[this](S::Peer& client) { serve(client); }};
};

class MigrationBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset("alice");
    for (int i = 1; i <= 7; ++i) {
      messages_.push_back(make_message("m" + std::to_string(i)));
      server_.seed("alice", "INBOX", messages_.back());
    }
  }

  // A stopped run drops its connections; the server's processes for them may still be writing
  // their index files for a moment, which a removal of the mail folder would race.
  void TearDown() override {
    for (int i = 0; i < 250; ++i) {
      std::string who;
      if (test::dovecot().doveadm({"who", "-1"}, "", who) != 0 ||
          who.find("alice") == std::string::npos)
        return;
      std::this_thread::sleep_for(20ms);
    }
  }

  Status run(const AccountConfig& target, std::optional<AccountConfig> source = std::nullopt,
             const std::vector<std::string>& folders = {"INBOX"}) {
    reports_.clear();
    FilterSettings filters;
    filters.maintain_folder_tree = true;
    MigrationProgressFn progress = [this](uint32_t c, uint32_t t, const std::string&) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(c, t);
    };
    return migrate_mailboxes(folders, filters, source.value_or(server_.account("alice")), target,
                             "Copy", control_, progress, std::nullopt);
  }
  std::vector<std::pair<uint32_t, uint32_t>> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::pair<uint32_t, uint32_t>> counted(uint32_t n, uint32_t total = 7) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 1; i <= n; ++i) out.emplace_back(i, total);
    return out;
  }

  MailServer& server_ = MailServer::get();
  std::vector<std::string> messages_;
  std::shared_ptr<ControlByte> control_ = std::make_shared<ControlByte>();
  std::mutex mu_;
  std::vector<std::pair<uint32_t, uint32_t>> reports_;
};

// The sixth message is refused. A folder's batches grow 1, 1, 2, 4: the sixth sits in the middle
// of the fourth. Whatever the target supports, the run ends as one APPEND per message would:
// five copied and counted, the target's text, the seventh never stored.
TEST_F(MigrationBatch, ARefusedMessageEndsTheRunAsMessageByMessageWould) {
  struct Case {
    std::string caps;
    std::vector<size_t> commands;  // messages per APPEND command the target answered
  };
  const Case cases[] = {
      // The refused batch is sent again one message at a time.
      {"MULTIAPPEND LITERAL+", {1, 1, 2, 3, 1, 1}},
      {"MULTIAPPEND", {1, 1, 2, 3, 1, 1}},
      // Pipelined single APPENDs: the seventh's literal is held back once the sixth is refused.
      {"LITERAL+", {1, 1, 1, 1, 1, 1}},
      {"", {1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    BatchTarget target(c.caps, "Subject: m6\r\n");
    Status st = run(target.account());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Failed to append message to target: No Response: Quota exceeded");
    EXPECT_EQ(target.stored(), std::vector<std::string>(messages_.begin(), messages_.begin() + 5));
    EXPECT_EQ(target.commands(), c.commands);
    EXPECT_EQ(reports(), counted(5));
  }
}

// The last batch of a folder (the fifth to seventh message) is refused once the next folder is
// already open on the source: it is sent again one message at a time from the copies the run
// kept, so the run still ends as message by message would, with the next folder untouched.
TEST_F(MigrationBatch, ARefusedBatchIsSentAgainAfterTheNextFolderWasOpened) {
  server_.seed("alice", "Next", make_message("n1"));
  BatchTarget target("MULTIAPPEND LITERAL+", "Subject: m6\r\n");
  Status st = run(target.account(), std::nullopt, {"INBOX", "Next"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to append message to target: No Response: Quota exceeded");
  EXPECT_EQ(target.stored(), std::vector<std::string>(messages_.begin(), messages_.begin() + 5));
  EXPECT_EQ(target.commands(), (std::vector<size_t>{1, 1, 2, 3, 1, 1}));
  EXPECT_EQ(reports(), counted(5, 8));
}

// A stop while a batch is being sent shuts the connections down before the command's end: the
// target stores none of that batch, the run ends with success and counts the batches before it.
TEST_F(MigrationBatch, StopInABatchDropsTheWholeBatch) {
  for (const char* caps : {"MULTIAPPEND LITERAL+", "MULTIAPPEND"}) {
    SCOPED_TRACE(caps);
    control_->set(Control::Running);
    BatchTarget target(caps, "never", [&](const std::string& m) {
      if (m.find("Subject: m6\r\n") == std::string::npos) return true;
      control_->set(Control::Stopped);
      return false;  // as a server whose client went away: the batch never ends
    });
    ASSERT_TRUE(run(target.account()));
    EXPECT_EQ(target.stored(), std::vector<std::string>(messages_.begin(), messages_.begin() + 4));
    EXPECT_EQ(target.commands(), (std::vector<size_t>{1, 1, 2}));
    EXPECT_EQ(reports(), counted(4));
  }
}

// A pause that comes while a batch is being sent stores what was sent, then holds; the rest
// follows on resume. The pause comes just before the fifth message goes out, in the fourth batch.
TEST_F(MigrationBatch, PauseInABatchStoresWhatWasSentThenHolds) {
  BatchTarget target("MULTIAPPEND", "never", {}, [&](size_t read) {
    if (read == 4) control_->set(Control::Paused);
  });
  Status result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = run(target.account());
    done = true;
  });
  for (int i = 0; i < 500 && reports().size() < 5; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(700ms);  // longer than one pause step
  EXPECT_FALSE(done.load());
  EXPECT_EQ(reports(), counted(5));
  EXPECT_EQ(target.stored().size(), 5u);
  control_->set(Control::Running);
  runner.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(target.stored(), messages_);
  EXPECT_EQ(target.commands(), (std::vector<size_t>{1, 1, 2, 1, 2}));
  EXPECT_EQ(reports(), counted(7));
}

// The same against Dovecot, whose "+" the proxy sees: a pause while the fourth batch is sent,
// a resume, then in a second run a stop there, which leaves that batch out whole.
TEST_F(MigrationBatch, DovecotPauseResumeAndStopInABatch) {
  server_.reset("bob");
  ContinuationProxy pausing(static_cast<uint16_t>(server_.port()), [&](size_t n) {
    // The "+" of the fifth message (batches 1, 1, 2, then the fourth).
    if (n == 5) control_->set(Control::Paused);
  });
  AccountConfig target = server_.account("bob");
  target.port = pausing.port();
  Status result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = run(target);
    done = true;
  });
  for (int i = 0; i < 500 && reports().size() < 5; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(reports(), counted(5));
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 5u);
  control_->set(Control::Running);
  runner.join();
  ASSERT_TRUE(result) << result.error();
  auto copied = server_.read("bob", "Copy/INBOX");
  ASSERT_EQ(copied.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(copied[i].bytes, messages_[i]);
  EXPECT_EQ(reports(), counted(7));

  server_.reset("bob");
  ContinuationProxy stopping(static_cast<uint16_t>(server_.port()), [&](size_t n) {
    if (n == 6) control_->set(Control::Stopped);  // the sixth message, inside the fourth batch
  });
  target.port = stopping.port();
  ASSERT_TRUE(run(target));
  EXPECT_EQ(reports(), counted(4));
  // Dovecot dropped the unfinished batch: the messages of the first three are all it holds.
  auto kept = server_.read("bob", "Copy/INBOX");
  ASSERT_EQ(kept.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kept[i].bytes, messages_[i]);
}

// With LITERAL+ a batch's answer is read when the next batch is about to start. A pause that comes
// while that answer is awaited (with the third message's report, in the answer of the third
// batch: the third and fourth messages) holds the run before the next batch goes out: the target
// reads no message while the run is paused, and on resume the rest goes in one batch.
TEST_F(MigrationBatch, APauseWhileABatchIsAnsweredHoldsTheNextBatch) {
  std::mutex mu;
  std::condition_variable changed;
  size_t reported = 0;
  bool read_while_paused = false;
  BatchTarget target("MULTIAPPEND LITERAL+", "never", [&](const std::string&) {
    std::lock_guard lock(mu);
    if (control_->get() == Control::Paused) read_while_paused = true;
    changed.notify_all();
    return true;
  });
  Status result;
  std::thread runner([&] {
    FilterSettings filters;
    filters.maintain_folder_tree = true;
    MigrationProgressFn progress = [&](uint32_t c, uint32_t, const std::string&) {
      if (c == 3) control_->set(Control::Paused);
      std::lock_guard lock(mu);
      reported = c;
      changed.notify_all();
    };
    result = migrate_mailboxes({"INBOX"}, filters, server_.account("alice"), target.account(),
                               "Copy", control_, progress, std::nullopt);
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 120s, [&] { return reported >= 4; }));
    // A run that went on would send the fifth message at once; give it the time of a few pause
    // steps to show itself.
    changed.wait_for(lock, 2s, [&] { return read_while_paused; });
    EXPECT_FALSE(read_while_paused);
    EXPECT_EQ(reported, 4u);
  }
  control_->set(Control::Running);
  runner.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(target.stored(), messages_);
  EXPECT_EQ(target.commands(), (std::vector<size_t>{1, 1, 2, 3}));
}

// A source that answers its fetch commands side by side: bodies come out of order (the third
// before the first) and one never comes. The target still gets them in folder order, each
// reported once; the missing one is asked for once more on its own, then passed over and taken
// out of the total.
TEST_F(MigrationBatch, BodiesOutOfOrderAreTakenInFolderOrder) {
  server_.reset("bob");
  auto fetched = [&](uint32_t uid) { return body_response(uid, messages_[uid - 1]); };
  const std::string examine = "* 4 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n";
  std::vector<S::Step> script = source_opening();
  script.insert(
      script.end(),
      {
          S::line(), S::send("* STATUS INBOX (MESSAGES 4 UIDNEXT 5 UIDVALIDITY 7)\r\na3 OK\r\n"),
          S::line(),
          S::send(examine + "a4 OK [READ-ONLY] done\r\n"),  // EXAMINE
          S::line(),
          S::send("* SEARCH 1 2 3 4\r\na5 OK done\r\n"),  // UID SEARCH UID 1:4
          S::line(), S::line(), S::line(),
          S::line(),  // four body fetches
          S::send(fetched(3) + fetched(1) + "a6 OK\r\n" + fetched(2) +
                  "a8 OK\r\na7 OK\r\na9 OK\r\n"),
          S::line(),
          S::send("a10 OK nothing\r\n"),  // UID 4 again on its own
          S::line(),
          S::send("* BYE\r\na11 OK bye\r\n"),  // LOGOUT
      });
  test::ScriptedImapServer source(script);
  Status st = run(server_.account("bob"), source.account());
  ASSERT_TRUE(st) << st.error();
  auto copied = server_.read("bob", "Copy/INBOX");
  ASSERT_EQ(copied.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(copied[i].bytes, messages_[i]);
  // The missing one leaves the total: the run ends at "3 of 3".
  EXPECT_EQ(reports(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}, {2, 4}, {3, 4}, {3, 3}}));
  auto lines = source.received_lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[8], "a9 UID FETCH 4 BODY.PEEK[]");
  EXPECT_EQ(lines[9], "a10 UID FETCH 4 BODY.PEEK[]");
}

// A folder of 66 messages: the bodies are asked for one message a command, 64 before the first
// answer is read (a run that waited sooner would stall the script), then one more after each
// answer, in folder order.
TEST_F(MigrationBatch, BodiesAreFetchedSixtyFourAhead) {
  const uint32_t ahead = 64;
  const uint32_t n = ahead + 2;
  std::vector<std::string> bodies;
  std::string uids;
  for (uint32_t uid = 1; uid <= n; ++uid) {
    bodies.push_back(make_message("d" + std::to_string(uid)));
    uids += " " + std::to_string(uid);
  }
  auto tag = [](uint32_t number) { return "a" + std::to_string(number); };
  std::vector<S::Step> script = source_opening();
  script.insert(
      script.end(),
      {S::line(),
       S::send("* STATUS INBOX (MESSAGES " + std::to_string(n) + " UIDNEXT " +
               std::to_string(n + 1) + " UIDVALIDITY 7)\r\na3 OK\r\n"),
       S::line(),
       S::send("* " + std::to_string(n) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na4 OK done\r\n"),
       S::line(), S::send("* SEARCH" + uids + "\r\na5 OK done\r\n")});
  for (uint32_t i = 0; i < ahead; ++i) script.push_back(S::line());
  for (uint32_t uid = 1; uid <= n; ++uid) {
    script.push_back(S::send(body_response(uid, bodies[uid - 1]) + tag(5 + uid) + " OK\r\n"));
    if (uid <= n - ahead) script.push_back(S::line());
  }
  script.insert(script.end(), {S::line(), S::send("* BYE\r\n" + tag(6 + n) + " OK\r\n")});
  test::ScriptedImapServer source(script);
  BatchTarget target("MULTIAPPEND LITERAL+", "never");

  Status st = run(target.account(), source.account());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(target.stored(), bodies);
  EXPECT_EQ(reports(), counted(n, n));
  std::vector<std::string> expected = {"a1 LOGIN \"user\" \"pass\"", "a2 LIST \"\" \"\"",
                                       "a3 STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
                                       "a4 EXAMINE \"INBOX\"",
                                       "a5 UID SEARCH UID 1:" + std::to_string(n)};
  for (uint32_t uid = 1; uid <= n; ++uid)
    expected.push_back(tag(5 + uid) + " UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
  expected.push_back(tag(6 + n) + " LOGOUT");
  EXPECT_EQ(source.received_lines(), expected);
}

// With a filter the server searches, each folder is opened and searched: every folder's EXAMINE
// and UID SEARCH go out before the first answer is read (a survey that waited sooner would
// stall the script), in folder order.
TEST_F(MigrationBatch, FoldersToSearchAreOpenedAndSearchedAtOnce) {
  std::vector<S::Step> script = source_opening();
  for (int i = 0; i < 6; ++i) script.push_back(S::line());
  std::string answers;
  for (int tag = 3; tag <= 8; tag += 2)
    answers += "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na" + std::to_string(tag) +
               " OK done\r\n* SEARCH\r\na" + std::to_string(tag + 1) + " OK done\r\n";
  script.push_back(S::send(answers));
  test::ScriptedImapServer source(script);
  FilterSettings filters;
  filters.maintain_folder_tree = true;
  filters.search_subject = "report";
  Status st = migrate_mailboxes({"A", "B", "C"}, filters, source.account(), server_.account("bob"),
                                "Copy", control_, nullptr, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  std::vector<std::string> expected = {"a1 LOGIN \"user\" \"pass\"", "a2 LIST \"\" \"\""};
  int tag = 3;
  for (const char* folder : {"A", "B", "C"}) {
    expected.push_back("a" + std::to_string(tag++) + " EXAMINE \"" + folder + "\"");
    expected.push_back("a" + std::to_string(tag++) + " UID SEARCH ALL SUBJECT \"report\"");
  }
  EXPECT_EQ(source.received_lines(), expected);
}

// Three folders of two messages: the survey asks STATUS of each at once, each folder is opened
// once (EXAMINE with the search of the UIDs STATUS counted, in one round trip), and the batches
// keep growing from folder to folder instead of starting again at one message.
TEST_F(MigrationBatch, FoldersAreSurveyedAtOnceOpenedOnceAndBatchesKeepTheirSize) {
  std::vector<S::Step> script = source_opening();
  script.insert(script.end(),
                {S::line(), S::line(), S::line(),  // STATUS A, B, C
                 S::send("* STATUS A (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7)\r\na3 OK\r\n"
                         "* STATUS B (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7)\r\na4 OK\r\n"
                         "* STATUS C (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7)\r\na5 OK\r\n")});
  uint32_t tag = 6;
  for (int folder = 0; folder < 3; ++folder) {
    auto next = [&] { return "a" + std::to_string(tag++); };
    std::string examined = "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + next() + " OK done\r\n";
    std::string searched = "* SEARCH 1 2\r\n" + next() + " OK done\r\n";
    std::string bodies;
    for (uint32_t uid : {1u, 2u})
      bodies += body_response(uid, messages_[folder * 2 + uid - 1]) + next() + " OK\r\n";
    script.insert(script.end(), {S::line(), S::line(), S::send(examined + searched), S::line(),
                                 S::line(), S::send(bodies)});
  }
  script.insert(script.end(), {S::line(), S::send("* BYE\r\na" + std::to_string(tag) + " OK\r\n")});
  test::ScriptedImapServer source(script);
  BatchTarget target("MULTIAPPEND LITERAL+", "never");

  FilterSettings filters;
  filters.maintain_folder_tree = true;
  Status st = migrate_mailboxes({"A", "B", "C"}, filters, source.account(), target.account(),
                                "Copy", control_, nullptr, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(target.stored(), std::vector<std::string>(messages_.begin(), messages_.begin() + 6));
  EXPECT_EQ(target.commands(), (std::vector<size_t>{1, 1, 2, 2}));
  std::vector<std::string> expected = {"a1 LOGIN \"user\" \"pass\"", "a2 LIST \"\" \"\"",
                                       "a3 STATUS \"A\" (MESSAGES UIDNEXT UIDVALIDITY)",
                                       "a4 STATUS \"B\" (MESSAGES UIDNEXT UIDVALIDITY)",
                                       "a5 STATUS \"C\" (MESSAGES UIDNEXT UIDVALIDITY)"};
  tag = 6;
  for (const char* folder : {"A", "B", "C"}) {
    auto next = [&] { return "a" + std::to_string(tag++); };
    expected.push_back(next() + " EXAMINE \"" + folder + "\"");
    expected.push_back(next() + " UID SEARCH UID 1:2");
    expected.push_back(next() + " UID FETCH 1 BODY.PEEK[]");
    expected.push_back(next() + " UID FETCH 2 BODY.PEEK[]");
  }
  expected.push_back("a" + std::to_string(tag) + " LOGOUT");
  EXPECT_EQ(source.received_lines(), expected);
}

// The target folders are made together before the first message: the target reads every
// CREATE before it answers any (a run that waited for an answer first would stall here), in
// folder order, and one it refuses (it exists) is no failure.
TEST_F(MigrationBatch, TargetFoldersAreCreatedTogetherInFolderOrder) {
  server_.seed("alice", "A", make_message("a1"));
  server_.seed("alice", "B", make_message("b1"));
  std::mutex mu;
  std::vector<std::string> commands;  // the target's command lines, without tags
  S target(S::session([&](S::Peer& c, const S::Command& command) {
    auto logged = [&](const std::string& text) {
      std::lock_guard lock(mu);
      commands.push_back(text.substr(0, text.find("\r\n")));
    };
    logged(command.text);
    if (command.is("CAPABILITY")) {
      c.send("* CAPABILITY IMAP4rev1\r\n" + command.tag + " OK done\r\n");
    } else if (command.is("LIST")) {
      c.send("* LIST (\\Noselect) \"/\" \"\"\r\n" + command.tag + " OK done\r\n");
    } else if (command.is("CREATE") && command.text != "CREATE \"Copy\"\r\n") {
      std::vector<std::string> tags = {command.tag};
      for (std::string line; tags.size() < 3 && c.line(line);) {
        logged(line.substr(line.find(' ') + 1));
        tags.push_back(line.substr(0, line.find(' ')));
      }
      if (tags.size() < 3) return S::Reply::End;
      c.send(tags[0] + " OK\r\n" + tags[1] + " NO [ALREADYEXISTS] exists\r\n" + tags[2] +
             " OK\r\n");
    } else if (command.is("APPEND")) {
      auto literal = S::literal_at_end(command.text);
      std::string data, end;
      if (!literal->plus) c.send("+ go ahead\r\n");
      if (!c.bytes(literal->size, data) || !c.line(end)) return S::Reply::End;
      c.send(command.tag + " OK\r\n");
    } else {
      return S::Reply::Default;
    }
    return S::Reply::Answered;
  }));
  ASSERT_TRUE(run(target.account(), std::nullopt, {"INBOX", "A", "B"}));
  EXPECT_EQ(reports(), counted(9, 9));
  std::lock_guard lock(mu);
  ASSERT_GE(commands.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 7),
            (std::vector<std::string>{"LOGIN \"user\" \"pass\"", "CREATE \"Copy\"",
                                      "LIST \"\" \"\"", "CAPABILITY", "CREATE \"Copy/INBOX\"",
                                      "CREATE \"Copy/A\"", "CREATE \"Copy/B\""}));
}

// What the private Dovecot offers the client: MULTIAPPEND and LITERAL+ once logged in, a batch
// stored whole, and LIST-STATUS.
TEST_F(MigrationBatch, DovecotTakesBatchesAndListsWithCounts) {
  server_.reset("bob");
  auto client = connect_imap(server_.account("bob"));
  ASSERT_TRUE(client) << client.error();
  auto bob = imap_login(std::move(client).value(), server_.account("bob"));
  ASSERT_TRUE(bob) << bob.error();
  ASSERT_TRUE(bob->ensure_capabilities());
  EXPECT_TRUE(bob->has_capability("MULTIAPPEND"));
  EXPECT_TRUE(bob->has_capability("literal+"));
  ASSERT_TRUE(bob->create("Batch"));
  ASSERT_TRUE(bob->multiappend_begin("Batch"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bob->multiappend_add({}, std::nullopt, messages_[i]));
  auto ticket = bob->multiappend_end();
  ASSERT_TRUE(ticket) << ticket.error();
  ASSERT_TRUE(bob->wait(*ticket));
  const std::string_view items[] = {"MESSAGES"};
  auto listed = bob->list_status("", "*", items);
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, uint32_t> counts;
  for (const auto& e : *listed)
    if (e.status && e.status->messages) counts[e.mailbox.name] = *e.status->messages;
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"Batch", 3}, {"INBOX", 0}}));
  auto stored = server_.read("bob", "Batch");
  ASSERT_EQ(stored.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stored[i].bytes, messages_[i]);
  EXPECT_TRUE(bob->logout());
}

}  // namespace
}  // namespace qo
