// The migration commands as the dispatcher calls them, against a private Dovecot.
#include "migration/migration_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fake_provider.h"
#include "filters_json.h"
#include "mail_server.h"
#include "recording_app.h"
#include "run_args.h"
#include "scripted_imap.h"
#include "source_reading/sync_history.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;
using test::RecordingApp;
using namespace std::chrono_literals;

class MigrationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset("alice");
    server_.reset("bob");
    ctx_.app = &app_;
    for (auto& entry : migration_commands()) specs_[entry.name] = entry;
  }

  Result<std::string> call(const std::string& name,
                           nlohmann::json args = nlohmann::json::object()) {
    CommandArgs a(name, std::move(args));
    CommandCall c{ctx_, "main"};
    return specs_.at(name).fn(a, c);
  }

  nlohmann::json migration_args() {
    return test::migration_run_args(server_.account("alice"), server_.account("bob"), {"INBOX"},
                                    "Copy",
                                    test::filters_json({{"dateFrom", nullptr},
                                                        {"dateTo", nullptr},
                                                        {"sourceUser", "alice"},
                                                        {"targetUser", "bob"},
                                                        {"targetPath", nullptr}}));
  }

  // The key the command's runs record under: alice to bob's server, "Copy", the tree kept.
  HistoryKey history_key(bool delta = false) const {
    FilterSettings f;
    f.maintain_folder_tree = true;
    f.delta_migration = delta;
    f.source_user = "alice";
    f.target_user = "bob";
    return migration_history_key(f, server_.account("bob"), "Copy");
  }

  MailServer& server_ = MailServer::get();
  test::TempDir root_{"qo-migcmd"};
  RecordingApp app_{root_.path() / "data"};
  AppContext ctx_;
  std::map<std::string, CommandSpec> specs_;
};

TEST_F(MigrationCommands, RunReportsProgressAndRecordsHistory) {
  EXPECT_EQ(*call("get_current_progress"),
            R"({"current":0,"total":0,"folder":"","is_running":false})");
  server_.seed("alice", "INBOX", make_message("one"));
  server_.seed("alice", "INBOX", make_message("two"));
  ctx_.migration.control->set(Control::Stopped);  // left over from an earlier run

  auto reply = call("run_migration", migration_args());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 2u);
  EXPECT_EQ(
      app_.events(),
      (std::vector<std::pair<std::string, std::string>>{
          {"migration-progress",
           R"({"current":1,"total":2,"folder":"INBOX","is_running":true,"kind":"migration"})"},
          {"migration-progress",
           R"({"current":2,"total":2,"folder":"INBOX","is_running":true,"kind":"migration"})"}}));
  EXPECT_EQ(*call("get_current_progress"),
            R"({"current":2,"total":2,"folder":"INBOX","is_running":false,"kind":"migration"})");
  EXPECT_TRUE(get_folder_sync_state(root_.path() / "data", history_key(), "INBOX"));

  // A failing run answers its error text and ends with is_running false.
  auto args = migration_args();
  args["targetLabel"] = "~bad";
  args["filters"]["maintainFolderTree"] = false;
  reply = call("run_migration", args);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("Failed to append message to target: No Response: ", 0), 0u);
  EXPECT_NE(call("get_current_progress")->find("\"is_running\":false"), std::string::npos);
}

TEST_F(MigrationCommands, StartAndCompletionLinesCountTheFolderNames) {
  server_.seed("alice", "INBOX", make_message("one"));
  server_.create("alice", "Empty");
  auto args = migration_args();
  // A virtual id counts as a name; on this server it is not served, so it copies nothing.
  args["folders"] = {"INBOX", "Empty", "virtual_calendar"};
  testing::internal::CaptureStdout();
  auto reply = call("run_migration", args);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_NE(out.find("[quorvane_ostrevan][INFO] Starting Migration from alice to bob. Folders "
                     "selected: 3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[quorvane_ostrevan::migration][INFO] Migration completed. Processed 1 out "
                     "of 1 total messages from 3 folders.\n"),
            std::string::npos)
      << out;
}

TEST_F(MigrationCommands, ASkippedLastMessageStillEndsTheProgressAtItsTotal) {
  server_.seed("alice", "INBOX", make_message("one", "a@x", "b@x", "<same@x>"));
  server_.seed("alice", "INBOX", make_message("again", "a@x", "b@x", "<same@x>"));
  auto args = migration_args();
  args["filters"]["removeDuplicates"] = true;
  testing::internal::CaptureStdout();
  auto reply = call("run_migration", args);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(
      app_.events(),
      (std::vector<std::pair<std::string, std::string>>{
          {"migration-progress",
           R"({"current":1,"total":2,"folder":"INBOX","is_running":true,"kind":"migration"})"},
          {"migration-progress",
           R"({"current":1,"total":1,"folder":"INBOX","is_running":true,"kind":"migration"})"}}));
  EXPECT_EQ(*call("get_current_progress"),
            R"({"current":1,"total":1,"folder":"INBOX","is_running":false,"kind":"migration"})");
  EXPECT_NE(out.find("Migration completed. Processed 1 out of 1 total messages from 1 folders.\n"),
            std::string::npos)
      << out;
}

TEST_F(MigrationCommands, ProgressAtANewStartKeepsThePreviousRunsFigures) {
  server_.seed("alice", "INBOX", make_message("one"));
  ASSERT_TRUE(call("run_migration", migration_args()).ok());

  // A source that takes the connection and says nothing holds the next run at its login.
  using Scripted = test::ScriptedImapServer;
  auto silent = std::make_unique<Scripted>(std::vector<Scripted::Step>{Scripted::silence()});
  auto args = migration_args();
  args["sourcePort"] = silent->port();
  Result<std::string> reply = std::string();
  std::thread runner([&] { reply = call("run_migration", args); });
  ASSERT_TRUE(silent->wait_for_silence());
  EXPECT_EQ(*call("get_current_progress"),
            R"({"current":1,"total":1,"folder":"INBOX","is_running":true,"kind":"migration"})");
  silent.reset();  // the connection closes under the waiting login
  runner.join();
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(*call("get_current_progress"),
            R"({"current":1,"total":1,"folder":"INBOX","is_running":false,"kind":"migration"})");
}

TEST_F(MigrationCommands, StopDuringARunAnswersNullAndRecordsHowFarItGot) {
  for (const char* s : {"one", "two", "three"}) server_.seed("alice", "INBOX", make_message(s));
  app_.on_event = [this](const std::string&, const std::string&) {
    ASSERT_TRUE(call("stop_migration").ok());
  };
  auto reply = call("run_migration", migration_args());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 1u);
  auto entry = get_folder_sync_state(root_.path() / "data", history_key(), "INBOX");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->in_doubt);  // the folder is unfinished: a delta run goes on after "one"
  EXPECT_EQ(entry->last_uid, 1u);
  EXPECT_EQ(ctx_.migration.control->get(), Control::Stopped);  // kept until the next run
  EXPECT_FALSE(ctx_.progress.progress->get().is_running);
}

TEST_F(MigrationCommands, ArgumentErrorsTouchNoState) {
  auto args = migration_args();
  args.erase("filters");
  auto reply = call("run_migration", args);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "command run_migration missing required key filters");
  args = migration_args();
  args["filters"]["removeDuplicates"] = 1;
  EXPECT_FALSE(call("run_migration", args).ok());
  ctx_.migration.control->set(Control::Paused);
  args = migration_args();
  args["sourcePort"] = 70000;
  EXPECT_FALSE(call("run_migration", args).ok());
  EXPECT_EQ(ctx_.migration.control->get(), Control::Paused);
  EXPECT_FALSE(ctx_.progress.progress->get().is_running);
}

TEST_F(MigrationCommands, ControlCommandsFollowTheStateTable) {
  struct Step {
    Control from;
    const char* command;
    Control to;
  };
  const Step steps[] = {
      {Control::Running, "pause_migration", Control::Paused},
      {Control::Paused, "pause_migration", Control::Paused},
      {Control::Stopped, "pause_migration", Control::Stopped},
      {Control::Paused, "resume_migration", Control::Running},
      {Control::Running, "resume_migration", Control::Running},
      {Control::Stopped, "resume_migration", Control::Stopped},
      {Control::Running, "stop_migration", Control::Stopped},
      {Control::Paused, "stop_migration", Control::Stopped},
  };
  for (const auto& s : steps) {
    ctx_.migration.control->set(s.from);
    auto reply = call(s.command);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, "null");
    EXPECT_EQ(ctx_.migration.control->get(), s.to) << s.command;
  }
  for (const auto& name : {"pause_migration", "resume_migration", "get_current_progress"})
    EXPECT_EQ(specs_.at(name).mode, RunMode::AtOnce) << name;
  for (const auto& name : {"run_migration", "stop_migration"})
    EXPECT_EQ(specs_.at(name).mode, RunMode::Task) << name;
}

TEST_F(MigrationCommands, FailedTokenRefreshKeepsTheGivenToken) {
  test::FakeProvider provider;
  provider.reply_json("POST", "/token", {{"error", "invalid_grant"}}, 400);
  test::ScopedEnv env("QO_GOOGLE_OAUTH_BASE_URL", provider.base_url());
  server_.seed("alice", "INBOX", make_message("one"));
  auto args = migration_args();
  args["sourcePass"] = "good-token-alice";  // XOAUTH2 with the given access token
  args["sourceClientId"] = "client";
  args["sourceRefreshToken"] = "refresh";
  auto reply = call("run_migration", args);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 1u);
}

// Relays to the real server until the client names `folder` in a SELECT or EXAMINE; that line and
// everything after it on that connection are held back while the proxy lives.
class StallingProxy {
 public:
  StallingProxy(uint16_t target_port, std::string folder)
      : target_port_(target_port), folder_(std::move(folder)) {}

  uint16_t port() const { return proxy_.port(); }
  bool wait_for_stall(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return stalled_; });
  }

 private:
  using S = test::ScriptedImapServer;
  void serve(S::Peer& client) {
    S::relay_lines(client, target_port_,
                   [this](const std::string& line, S::Peer& from, S::Peer& server) {
                     if (!opens_folder(line)) return server.send(line);
                     mark_stalled();
                     // Holds the line: the client waits for an answer that never comes, until it
                     // goes away.
                     std::string more;
                     while (from.some(more)) {
                     }
                     return false;
                   });
  }
  bool opens_folder(const std::string& line) const {
    return (line.find(" SELECT ") != std::string::npos ||
            line.find(" EXAMINE ") != std::string::npos) &&
           line.find(folder_) != std::string::npos;
  }
  void mark_stalled() {
    std::lock_guard lock(mu_);
    stalled_ = true;
    cv_.notify_all();
  }

  uint16_t target_port_;
  std::string folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  S proxy_{[this](S::Peer& client) { serve(client); }};
};

// Quitting the application while a run waits on a source that went quiet: the proxy passes
// everything until the run opens the folder "Later", then nothing more, so the run waits on a read
// that the connection's idle limit (120 s) would end only much later. Closing the application
// context stops the run through its stop hook and joins its thread; the history then says exactly
// what reached the target, so the next run copies the rest and nothing twice.
TEST_F(MigrationCommands, QuittingDuringABlockedRunEndsPromptlyAndKeepsTheHistoryTrue) {
  for (const char* s : {"one", "two", "three"}) server_.seed("alice", "INBOX", make_message(s));
  for (const char* s : {"four", "five"}) server_.seed("alice", "Later", make_message(s));
  StallingProxy proxy(static_cast<uint16_t>(server_.port()), "Later");
  auto args = migration_args();
  args["folders"] = {"INBOX", "Later"};
  args["sourcePort"] = proxy.port();
  args["filters"]["deltaMigration"] = true;  // the next run starts where the history says

  // The run as the dispatcher starts it: a task of the application's runner.
  std::promise<Result<std::string>> answer;
  auto answered = answer.get_future();
  ASSERT_TRUE(ctx_.tasks
                  .start("run_migration",
                         [&](ControlByte&) { answer.set_value(call("run_migration", args)); })
                  .ok());
  ASSERT_TRUE(proxy.wait_for_stall(300s)) << "the run never opened the second folder";
  const auto start = std::chrono::steady_clock::now();
  ctx_.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // far below the idle limit
  EXPECT_EQ(ctx_.tasks.running(), 0u);
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
  auto reply = answered.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "null");  // a stopped run

  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 3u);
  EXPECT_EQ(server_.read("bob", "Copy/Later").size(), 0u);
  const HistoryKey key = history_key(true);
  auto inbox = get_folder_sync_state(root_.path() / "data", key, "INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->last_uid, 3u);
  EXPECT_FALSE(inbox->in_doubt);
  auto later = get_folder_sync_state(root_.path() / "data", key, "Later");
  EXPECT_TRUE(!later || later->last_uid.value_or(0) == 0);

  // The next run (a new context), straight to the server, copies what is left and nothing twice.
  AppContext next;
  next.app = &app_;
  args["sourcePort"] = server_.port();
  CommandArgs a("run_migration", args);
  CommandCall c{next, "main"};
  auto again = specs_.at("run_migration").fn(a, c);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 3u);
  EXPECT_EQ(server_.read("bob", "Copy/Later").size(), 2u);
}

}  // namespace
}  // namespace qo
