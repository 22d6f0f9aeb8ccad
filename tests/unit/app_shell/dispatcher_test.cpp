/*
 * Tests for the command dispatcher: exact name lookup, the names and run modes of the real command
 * table, argument reading errors, which thread runs at-once and task commands, tasks running side
 * by side, stopping tasks when the context closes, and UTF-8 repair of every answer. Each test
 * builds a Dispatcher over either command_table() or a small hand-written list of CommandSpec
 * entries, together with the fixture's AppContext, whose app points at a HeadlessApp. Answers are
 * collected through Answers::reply callbacks, which store them per tag. Tests call dispatch, which
 * reports whether the name is known, or invoke, which also answers unknown names.
 */
#include "app_shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app_shell/command_table.h"
#include "app_shell/headless_app.h"
#include "records/utf8.h"
#include "scripted_imap.h"

namespace qo {
namespace {

using nlohmann::json;

// Collects the answers of calls; waits (bounded) for a number of them.
class Answers {
 public:
  // The callback captures this and the tag. Each call adds one answer under the tag and stores it
  // as "OK value" or "ERR text", so the Answers object must outlive every task that may still
  // answer.
  ReplyFn reply(std::string tag = "") {
    return [this, tag](Result<std::string> r) {
      std::lock_guard lock(mu_);
      ++count_[tag];
      last_[tag] = r.ok() ? "OK " + r.value() : "ERR " + r.error();
      cv_.notify_all();
    };
  }
  // Waits at most 20 seconds until the answers over all tags add up to total. It returns false on
  // timeout, so a lost answer fails the test instead of hanging it.
  bool wait_for(size_t total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sum() >= total; });
  }
  // operator[] inserts a zero entry for a tag never answered, which leaves sum unchanged.
  int count(const std::string& tag = "") {
    std::lock_guard lock(mu_);
    return count_[tag];
  }
  std::string last(const std::string& tag = "") {
    std::lock_guard lock(mu_);
    return last_[tag];
  }

 private:
  // Runs only with mu_ held, from the wait_for predicate.
  size_t sum() const {
    size_t n = 0;
    for (const auto& [_, c] : count_) n += static_cast<size_t>(c);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
  std::map<std::string, std::string> last_;
};

// A probe command reading the argument kinds the real commands use, in a fixed order.
CommandSpec probe(RunMode mode) {
  // Reads server, port, tenantId and offset in that order and returns the first failing reader's
  // error as the command's own error. offset is read only to check it; it never appears in the
  // output.
  return {"probe", mode, [](const CommandArgs& a, CommandCall&) -> Result<std::string> {
            auto server = a.text("server");
            if (!server) return std::move(server).take_error();
            auto port = a.u16("port");
            if (!port) return std::move(port).take_error();
            auto tenant = a.optional_text("tenantId");
            if (!tenant) return std::move(tenant).take_error();
            auto offset = a.u32("offset");
            if (!offset) return std::move(offset).take_error();
            // nlohmann::json objects keep their keys sorted, so the dump is always in port,
            // server, tenant order, as the expected answers spell out.
            json out = {{"server", *server},
                        {"port", *port},
                        {"tenant", *tenant ? json(**tenant) : json()}};
            return out.dump();
          }};
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Every Dispatcher built in a test gets ctx_, whose app points at the fixture's app_.
  DispatcherTest() { ctx_.app = &app_; }
  HeadlessApp app_;
  AppContext ctx_;
};

// Matching is exact: case, surrounding spaces, a hyphen, a shorter or longer name, the empty name
// and a trailing newline all miss. dispatch then returns false without calling reply, while invoke
// answers once with "not found".
TEST_F(DispatcherTest, OnlyExactNamesAreHandledOthersAnswerNotFound) {
  Dispatcher d(command_table(), ctx_);
  for (const char* name : {"Exit_app", "exit_app ", " exit_app", "exit-app", "exit_ap", "exit_appx",
                           "", "EXIT_APP", "minimize_to_tray\n"}) {
    Answers answers;
    EXPECT_FALSE(d.dispatch(name, json::object(), "main", answers.reply())) << name;
    EXPECT_EQ(answers.count(), 0) << "dispatch must not answer an unknown name";
    d.invoke(name, json::object(), "main", answers.reply());
    EXPECT_EQ(answers.count(), 1);
    EXPECT_EQ(answers.last(), std::string("ERR command ") + name + " not found");
  }
}

// The table may hold no name outside these 20, and the four window commands must be present.
TEST_F(DispatcherTest, TableHoldsTheWindowCommandsAndOnlyKnownNames) {
  const std::set<std::string> all = {"login_imap",           "fetch_emails",
                                     "fetch_email_details",  "get_attachment_preview",
                                     "download_attachment",  "exchange_oauth_token",
                                     "run_migration",        "run_export",
                                     "pause_migration",      "resume_migration",
                                     "stop_migration",       "get_current_progress",
                                     "add_scheduled_job",    "get_scheduled_jobs",
                                     "remove_scheduled_job", "detect_thunderbird_path",
                                     "close_splashscreen",   "minimize_to_tray",
                                     "open_log_folder",      "exit_app"};
  // Guards the literal against a duplicate that would silently shrink the set.
  ASSERT_EQ(all.size(), 20u);
  Dispatcher d(command_table(), ctx_);
  for (const auto& name : d.names()) EXPECT_TRUE(all.count(name)) << name;
  for (const char* name : {"close_splashscreen", "minimize_to_tray", "open_log_folder", "exit_app"})
    EXPECT_TRUE(d.has(name)) << name;
}

// Each table entry must appear once and carry the mode listed here. An entry missing from the map
// stops the test through ASSERT_NE.
TEST_F(DispatcherTest, EveryCommandRunsAtOnceOrAsATaskAsTheTableSays) {
  // The short control and window commands answer at once; everything else is a task.
  const std::map<std::string, RunMode> modes = {
      {"login_imap", RunMode::Task},           {"fetch_emails", RunMode::Task},
      {"fetch_email_details", RunMode::Task},  {"get_attachment_preview", RunMode::Task},
      {"download_attachment", RunMode::Task},  {"exchange_oauth_token", RunMode::Task},
      {"run_migration", RunMode::Task},        {"run_export", RunMode::Task},
      {"pause_migration", RunMode::AtOnce},    {"resume_migration", RunMode::AtOnce},
      {"stop_migration", RunMode::Task},       {"get_current_progress", RunMode::AtOnce},
      {"add_scheduled_job", RunMode::Task},    {"get_scheduled_jobs", RunMode::Task},
      {"remove_scheduled_job", RunMode::Task}, {"detect_thunderbird_path", RunMode::Task},
      {"close_splashscreen", RunMode::AtOnce}, {"minimize_to_tray", RunMode::AtOnce},
      {"open_log_folder", RunMode::AtOnce},    {"exit_app", RunMode::AtOnce},
  };
  std::set<std::string> seen;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name << " is listed twice";
    auto it = modes.find(entry.name);
    ASSERT_NE(it, modes.end()) << entry.name;
    EXPECT_EQ(entry.mode, it->second) << entry.name;
  }
}

// Covers missing keys, wrong types and out-of-range numbers: port accepts 0 but refuses -1, 1.5,
// 65536 and "993"; offset accepts 4294967295 but refuses -1 and 4294967296 (2^32). An empty
// tenantId counts as present.
TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommand) {
  struct Case {
    json args;
    std::string answer;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {json::object(), "ERR command probe missing required key server"},
      {json{{"port", 1}}, "ERR command probe missing required key server"},
      {json{{"server", "h"}}, "ERR command probe missing required key port"},
      {json{{"server", 7}, {"port", 1}}, "ERR invalid args `server` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", -1}, {"offset", 0}},
       "ERR invalid args `port` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", 1.5}, {"offset", 0}},
       "ERR invalid args `port` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", 65536}, {"offset", 0}},
       "ERR invalid args `port` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", "993"}, {"offset", 0}},
       "ERR invalid args `port` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", 993}, {"tenantId", 5}, {"offset", 0}},
       "ERR invalid args `tenantId` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", 993}, {"offset", -1}},
       "ERR invalid args `offset` for command `probe`: ..."},
      {json{{"server", "h"}, {"port", 993}, {"offset", 4294967296}},
       "ERR invalid args `offset` for command `probe`: ..."},
      // the first failure in reading order wins
      {json{{"server", 1}, {"port", "x"}}, "ERR invalid args `server` for command `probe`: ..."},
      // optional text: left out or null both mean absent; unknown keys are ignored
      {json{{"server", "h"}, {"port", 993}, {"offset", 0}},
       R"(OK {"port":993,"server":"h","tenant":null})"},
      {json{{"server", "h"}, {"port", 993}, {"tenantId", nullptr}, {"offset", 0}, {"extra", true}},
       R"(OK {"port":993,"server":"h","tenant":null})"},
      {json{{"server", "h"}, {"port", 0}, {"tenantId", ""}, {"offset", 4294967295}},
       R"(OK {"port":0,"server":"h","tenant":""})"},
      // arguments that are not an object count as no keys
      {json::array({"h", 993}), "ERR command probe missing required key server"},
  };
  // Both modes must give the same answers, so error wording does not depend on where the command
  // runs.
  for (RunMode mode : {RunMode::AtOnce, RunMode::Task}) {
    Dispatcher d({probe(mode)}, ctx_);
    for (const auto& c : cases) {
      Answers answers;
      d.invoke("probe", c.args, "main", answers.reply());
      // In Task mode the answer comes from another thread, hence the bounded wait.
      ASSERT_TRUE(answers.wait_for(1));
      std::string got = answers.last();
      // A case ending in "..." checks only the prefix, plus at least one more character for the
      // reader's own reason.
      if (c.answer.size() > 3 && c.answer.substr(c.answer.size() - 3) == "...") {
        std::string prefix = c.answer.substr(0, c.answer.size() - 3);
        EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.args.dump();
        EXPECT_GT(got.size(), prefix.size()) << "the reader's reason follows";
      } else {
        EXPECT_EQ(got, c.answer) << c.args.dump();
      }
    }
  }
}

// quick runs on the calling thread and answers before dispatch returns, while slow runs elsewhere.
// An exception becomes an error answer that contains its message, and an err result becomes "ERR
// it failed". Each command answers exactly once.
TEST_F(DispatcherTest, AtOnceRunsOnTheCallerTaskOnAThreadOfItsOwnEachAnsweredOnce) {
  std::atomic<int> runs{0};
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id at_once_thread, task_thread;
  std::vector<CommandSpec> table = {
      {"quick", RunMode::AtOnce,
       [&](const CommandArgs&, CommandCall&) -> Result<std::string> {
         // Written on the caller's thread. task_thread is written on the task thread and read only
         // after wait_for has seen that task's answer through the Answers mutex.
         at_once_thread = std::this_thread::get_id();
         ++runs;
         return std::string("1");
       }},
      {"slow", RunMode::Task,
       [&](const CommandArgs&, CommandCall&) -> Result<std::string> {
         task_thread = std::this_thread::get_id();
         ++runs;
         return std::string("2");
       }},
      {"throws", RunMode::Task,
       [](const CommandArgs&, CommandCall&) -> Result<std::string> {
         throw std::runtime_error("boom");
       }},
      {"fails", RunMode::AtOnce,
       [](const CommandArgs&, CommandCall&) -> Result<std::string> { return err("it failed"); }},
  };
  Dispatcher d(table, ctx_);
  Answers answers;
  EXPECT_TRUE(d.dispatch("quick", json::object(), "main", answers.reply("quick")));
  EXPECT_EQ(answers.count("quick"), 1) << "an at-once command answers before dispatch returns";
  EXPECT_EQ(at_once_thread, caller);
  EXPECT_TRUE(d.dispatch("slow", json::object(), "main", answers.reply("slow")));
  EXPECT_TRUE(d.dispatch("throws", json::object(), "main", answers.reply("throws")));
  EXPECT_TRUE(d.dispatch("fails", json::object(), "main", answers.reply("fails")));
  ASSERT_TRUE(answers.wait_for(4));
  // Gives a duplicate answer time to arrive before the per-tag counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would show now
  EXPECT_NE(task_thread, caller);
  for (const char* tag : {"quick", "slow", "throws", "fails"})
    EXPECT_EQ(answers.count(tag), 1) << tag;
  EXPECT_EQ(answers.last("slow"), "OK 2");
  EXPECT_EQ(answers.last("fails"), "ERR it failed");
  EXPECT_NE(answers.last("throws").find("boom"), std::string::npos);
}

TEST_F(DispatcherTest, TasksRunSideBySideSoABlockedTaskNeverHoldsUpAnother) {
  // Eight tasks that each wait until all eight run at once: any fixed pool smaller than that would
  // leave them waiting until the bound and fail.
  constexpr int kTasks = 8;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  CommandSpec gate{
      "gate", RunMode::Task, [&](const CommandArgs&, CommandCall&) -> Result<std::string> {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        // Each gate counts itself in and then waits until all kTasks have done so. It answers
        // "false" if the 20-second bound passes first.
        bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return running >= kTasks; });
        return std::string(all ? "true" : "false");
      }};
  Dispatcher d({gate}, ctx_);
  Answers answers;
  for (int i = 0; i < kTasks; ++i)
    d.invoke("gate", json::object(), "main", answers.reply(std::to_string(i)));
  ASSERT_TRUE(answers.wait_for(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(answers.last(std::to_string(i)), "OK true");
}

// Closing the application: a task blocked on its peer is stopped through its cancel byte and
// awaited, and a task asked for afterwards is refused.
TEST_F(DispatcherTest, ClosingStopsTheTasksThroughTheirCancelByteAndStartsNoMore) {
  // The task registers a stop hook on call.cancel and blocks until that hook runs. reg is held
  // until the task returns.
  CommandSpec blocked{"blocked", RunMode::Task,
                      [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                        std::mutex mu;
                        std::condition_variable cv;
                        bool stopped = false;
                        // The hook sets stopped under the task's own mutex and wakes the wait
                        // below.
                        StopHookRegistration reg = call.cancel->on_stop([&] {
                          std::lock_guard lock(mu);
                          stopped = true;
                          cv.notify_all();
                        });
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return stopped; });
                        return err("stopped");
                      }};
  Dispatcher d({blocked}, ctx_);
  Answers answers;
  d.invoke("blocked", json::object(), "main", answers.reply("first"));
  // The count is checked right after close without waiting, so close must trigger the stop hook
  // and wait until the task has answered.
  ctx_.close();
  EXPECT_EQ(answers.count("first"), 1);
  EXPECT_EQ(answers.last("first"), "ERR stopped");
  // After close, invoke refuses the task and answers at once, since there is no wait before the
  // check.
  d.invoke("blocked", json::object(), "main", answers.reply("late"));
  EXPECT_EQ(answers.last("late"),
            "ERR command blocked could not be started: the application is closing");
}

// The byte 0xE9 alone is invalid UTF-8. It must become U+FFFD in replies, in error results, in
// exception messages, in the name quoted by "not found", and in event payloads passed to emit.
TEST_F(DispatcherTest, AnswersAndEventsReachThePageAsValidUtf8) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  std::vector<CommandSpec> table = {
      {"raw_reply", RunMode::Task,
       [](const CommandArgs&, CommandCall&) -> Result<std::string> {
         return std::string("[\"Caf\xE9\",\"ok\"]");
       }},
      {"raw_error", RunMode::AtOnce,
       [](const CommandArgs&, CommandCall&) -> Result<std::string> {
         return err("No such folder: Caf\xE9");
       }},
      {"raw_throw", RunMode::Task,
       [](const CommandArgs&, CommandCall&) -> Result<std::string> {
         throw std::runtime_error("bad \xE9");
       }},
      {"json_throw", RunMode::AtOnce,
       [](const CommandArgs&, CommandCall&) -> Result<std::string> {
         // json::parse throws on the broken text. The expected answer is a fixed sentence, not the
         // exception's own message, so none of the input text is quoted back.
         return json::parse("{\"pass\":\"secret\" x").dump();
       }},
  };
  struct Case {
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"raw_reply", "OK [\"Caf" + r + "\",\"ok\"]"},
      {"raw_error", "ERR No such folder: Caf" + r},
      {"raw_throw", "ERR command raw_throw failed: bad " + r},
      {"json_throw", "ERR command json_throw failed: a JSON value had an unexpected form"},
      {"caf\xE9", "ERR command caf" + r + " not found"},
  };
  Dispatcher d(table, ctx_);
  for (const auto& c : cases) {
    Answers answers;
    d.invoke(c.name, json::object(), "main", answers.reply());
    ASSERT_TRUE(answers.wait_for(1)) << c.name;
    EXPECT_EQ(answers.last(), c.answer);
  }

  std::vector<std::string> events;
  // A separate HeadlessApp with an event sink checks that emit repairs the payload before it
  // reaches the sink.
  HeadlessApp app(
      [&](const std::string& e, const std::string& p) { events.push_back(e + " " + p); });
  ASSERT_TRUE(app.emit("export-error", "\"Failed: caf\xE9\"").ok());
  EXPECT_EQ(events, std::vector<std::string>{"export-error \"Failed: caf" + r + "\""});
}

TEST_F(DispatcherTest, ALatin1FolderNameReachesThePageAsReplacementTheOthersIntact) {
  using S = test::ScriptedImapServer;
  // The scripted server answers the greeting, the login, one LIST naming three folders, a STATUS
  // for each folder in turn and the logout, in that order.
  S server({
      S::send("* OK ready\r\n"),
      S::line(),
      S::send("a1 OK logged in\r\n"),
      S::line(),
      S::send("* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n"
              "* LIST (\\HasNoChildren) \"/\" \"Caf\xE9\"\r\n"
              "* LIST (\\HasNoChildren) \"/\" \"Work\"\r\na2 OK\r\n"),
      S::line(),
      S::send("* STATUS \"INBOX\" (MESSAGES 2)\r\na3 OK\r\n"),
      S::line(),
      S::send("* STATUS \"Caf\xE9\" (MESSAGES 4)\r\na4 OK\r\n"),
      S::line(),
      S::send("* STATUS \"Work\" (MESSAGES 1)\r\na5 OK\r\n"),
      S::line(),
      S::send("* BYE\r\na6 OK\r\n"),
  });
  Dispatcher d(command_table(), ctx_);
  Answers answers;
  // login_imap answers with the folder list. The Latin-1 folder name must arrive as "Caf" plus
  // U+FFFD in both id and name, while INBOX and Work stay byte for byte.
  d.invoke("login_imap",
           {{"server", "127.0.0.1"},
            {"port", server.port()},
            {"user", "user"},
            {"pass", "pass"},
            {"useSsl", false}},
           "main", answers.reply());
  ASSERT_TRUE(answers.wait_for(1));
  const std::string got = answers.last();
  EXPECT_TRUE(utf8::is_valid(got));
  EXPECT_EQ(
      got,
      "OK [{\"id\":\"INBOX\",\"name\":\"INBOX\",\"count\":2,\"delimiter\":\"/\"},"
      "{\"id\":\"Caf\xEF\xBF\xBD\",\"name\":\"Caf\xEF\xBF\xBD\",\"count\":4,\"delimiter\":\"/\"},"
      "{\"id\":\"Work\",\"name\":\"Work\",\"count\":1,\"delimiter\":\"/\"}]");
  // substr(3) drops the "OK " prefix, so the rest must be a whole JSON document.
  EXPECT_TRUE(json::accept(got.substr(3)));
}

}  // namespace
}  // namespace qo
