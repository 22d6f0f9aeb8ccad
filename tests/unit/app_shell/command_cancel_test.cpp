// Cancelling a command call from its page: the cancel message and a page that went away reach the
// calls they name (and no others), and a browsing command blocked on a silent server (IMAP, or an
// HTTP provider) answers at once and drops its connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "app_shell/command_table.h"
#include "app_shell/dispatcher.h"
#include "app_shell/headless_app.h"
#include "app_shell/page_bridge.h"
#include "browsing/browsing_commands.h"
#include "fake_provider.h"
#include "scripted_imap.h"
#include "test_support.h"

namespace qo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers by call name; waits (bounded) for one.
class Answers {
 public:
  // Each reply function is bound to its key, and a second answer for the same key replaces the
  // first. Answers are stored as "OK value" or "ERR error" so tests compare plain text.
  ReplyFn reply(const std::string& call) {
    return [this, call](Result<std::string> r) {
      // Replies come from task threads, so the map is locked and every waiter is woken.
      std::lock_guard lock(mu_);
      got_[call] = r.ok() ? "OK " + r.value() : "ERR " + r.error();
      cv_.notify_all();
    };
  }
  // The answer of `call`, or "" when none came within a limit no working call comes near.
  std::string wait(const std::string& call) {
    std::unique_lock lock(mu_);
    // The predicate also covers an answer stored before the wait began, as well as spurious
    // wakeups.
    cv_.wait_for(lock, 120s, [&] { return got_.count(call) != 0; });
    // After the 120 s limit this is "", which equals no expected answer, so a missing reply fails
    // its comparison.
    return got_.count(call) ? got_[call] : "";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> got_;
};

// A page bridge over a command table, with its answers by "window call".
struct Bridge {
  explicit Bridge(std::vector<CommandSpec> table)
      : dispatcher(std::move(table), ctx), bridge(dispatcher, app, desktop, new_session_token()) {
    ctx.app = &app;
  }
  void invoke(const std::string& window, const std::string& call, const std::string& name,
              json args = json::object()) {
    // Every message carries the bridge's own token. Answers are keyed "window call", so the same
    // call name in two windows stays separate.
    bridge.handle(window,
                  {{"token", bridge.token()},
                   {"kind", "invoke"},
                   {"name", name},
                   {"args", std::move(args)},
                   {"call", call}},
                  answers.reply(window + " " + call));
  }
  std::string cancel(const std::string& window, json call) {
    return cancel_with(bridge.token(), window, std::move(call));
  }
  // The reply is read right after handle returns. A cancel answered later would leave `out` empty
  // and fail the comparisons.
  std::string cancel_with(const std::string& token, const std::string& window, json call) {
    std::string out;
    bridge.handle(window, {{"token", token}, {"kind", "cancel"}, {"call", std::move(call)}},
                  [&](Result<std::string> r) { out = r.ok() ? r.value() : "ERR " + r.error(); });
    return out;
  }
  HeadlessApp app;
  AppContext ctx;
  Dispatcher dispatcher;
  test::FakeDesktop desktop;
  PageBridge bridge;
  Answers answers;
};

// A command that waits until its call is cancelled or the test lets every call go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  // Runs as a task. The stop hook takes the mutex before notifying, so a stop that lands between
  // the predicate check and the wait still wakes this call.
  CommandSpec command() {
    return {"wait", RunMode::Task, [this](const CommandArgs&, CommandCall& call) {
              auto hook = call.cancel->on_stop([this] {
                std::lock_guard lock(mu);
                cv.notify_all();
              });
              std::unique_lock lock(mu);
              // Counts calls that have reached the wait, so the test acts only once all of them
              // are blocked.
              ++waiting;
              cv.notify_all();
              auto cancelled = [&] { return call.cancel->get() == Control::Stopped; };
              // Wakes on let_go or on its own stop. The 120 s bound keeps a lost wakeup from
              // hanging the test.
              cv.wait_for(lock, 120s, [&] { return open || cancelled(); });
              // cancelled() is checked again after waking, so a call that was both stopped and let
              // go answers "cancelled".
              return Result<std::string>(cancelled() ? "\"cancelled\"" : "\"done\"");
            }};
  }
  void wait_for_calls(int n) {
    std::unique_lock lock(mu);
    // Gives up after 60 s even if fewer calls arrived. The answer checks then show what went
    // wrong.
    cv.wait_for(lock, 60s, [&] { return waiting >= n; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(CancelCalls, ACancelReachesOnlyTheCallsItNames) {
  const std::string wrong_token(64, '0');
  struct Case {
    const char* name;
    std::function<void(Bridge&)> act;
    std::vector<std::string> cancelled;  // "window call" of the calls that end cancelled
  } cases[] = {
      {"a cancel names one call of its own window",
       [](Bridge& b) { EXPECT_EQ(b.cancel("main", "b"), "null"); },
       {"main b"}},
      {"the page of a window went away",
       [](Bridge& b) { b.bridge.cancel_window("main"); },
       {"main a", "main b"}},
      {"no session value, a call no page made, no call name: nothing is cancelled",
       [&](Bridge& b) {
         // A wrong token, an empty call name and a non-string call name are refused. An unknown
         // call name is accepted but cancels nothing.
         EXPECT_EQ(b.cancel_with(wrong_token, "main", "b"), "ERR bridge: message refused");
         EXPECT_EQ(b.cancel("main", "zzz"), "null");
         EXPECT_EQ(b.cancel("main", ""), "ERR bridge: message refused");
         EXPECT_EQ(b.cancel("main", 5), "ERR bridge: message refused");
       },
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    // Each case gets a fresh gate and bridge, so calls and answers never leak between cases.
    Bridge b({gate.command()});
    b.invoke("main", "a", "wait");
    b.invoke("main", "b", "wait");
    // Shares the call name with "main b". It is never expected to be cancelled, which shows that a
    // cancel is scoped to its window.
    b.invoke("splash", "b", "wait");  // the same name in another window
    gate.wait_for_calls(3);
    c.act(b);
    // These answers are awaited before let_go, so "cancelled" can only come from the cancellation
    // itself.
    for (const auto& who : c.cancelled) EXPECT_EQ(b.answers.wait(who), "OK \"cancelled\"") << who;
    gate.let_go();
    // After let_go every call not cancelled must answer "done"; in the third case that is all
    // three.
    for (std::string who : {"main a", "main b", "splash b"}) {
      if (std::find(c.cancelled.begin(), c.cancelled.end(), who) == c.cancelled.end()) {
        EXPECT_EQ(b.answers.wait(who), "OK \"done\"") << who;
      }
    }
  }
}

using S = test::ScriptedImapServer;

std::vector<S::Step> logged_in(std::vector<S::Step> rest) {
  // The server greets, reads the client's first line, and answers it with tag a1 OK. The case's
  // own steps follow.
  std::vector<S::Step> steps = {S::send("* OK ready\r\n"), S::line(), S::send("a1 OK\r\n")};
  for (auto& s : rest) steps.push_back(std::move(s));
  return steps;
}

TEST(CancelCalls, ABrowsingCommandOnASilentServerAnswersAtOnceAndDropsItsConnection) {
  // Uses the real command table, so the browsing commands run their actual network code against
  // the scripted server.
  Bridge b(command_table());
  struct Case {
    const char* name;
    const char* command;
    json extra;
    std::vector<S::Step> script;
    bool page_went_away;  // else the page cancels the call by name
  } cases[] = {
      {"sign-in, no greeting", "login_imap", json::object(), {S::silence()}, false},
      {"sign-in over TLS, no handshake answer",
       "login_imap",
       {{"useSsl", true}},
       {S::silence()},
       true},
      {"a page of messages, no answer to EXAMINE",
       "fetch_emails",
       {{"folder", "INBOX"}, {"offset", 0}, {"limit", 50}},
       logged_in({S::line(), S::silence()}),
       true},
      {"a message, no answer to its FETCH",
       "fetch_email_details",
       {{"folder", "INBOX"}, {"uid", "7"}},
       logged_in({S::line(), S::send("* 1 EXISTS\r\na2 OK\r\n"), S::line(), S::silence()}),
       false},
      {"an attachment, no answer to LOGIN",
       "download_attachment",
       {{"folder", "INBOX"}, {"uid", "7"}, {"filename", "a.txt"}},
       {S::send("* OK ready\r\n"), S::line(), S::silence()},
       false},
  };
  // Call names count up across cases, so every answer key is new while the bridge is shared.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    S server(c.script);
    json args = {{"server", "127.0.0.1"},
                 {"port", server.port()},
                 {"user", "user"},
                 {"pass", "pass"},
                 {"useSsl", false}};
    // update replaces keys already present, such as useSsl for the TLS case.
    args.update(c.extra);
    const std::string call = std::to_string(++n);
    b.invoke("main", call, c.command, args);
    // Waits until the server sits in its silent step, so the cancel arrives while the command is
    // blocked reading.
    ASSERT_TRUE(server.wait_for_silence());
    if (c.page_went_away)
      b.bridge.cancel_window("main");
    else
      EXPECT_EQ(b.cancel("main", call), "null");
    // Both ways of cancelling must give the same answer: "ERR " followed by kCommandCancelledText.
    EXPECT_EQ(b.answers.wait("main " + call), std::string("ERR ") + kCommandCancelledText);
    // The server saw the connection close while it was silent, long before its own 20 s limit.
    EXPECT_TRUE(server.client_closed_in_silence());
  }
}

TEST(CancelCalls, ABrowsingCommandOnAStalledHttpProviderAnswersAtOnceAndDropsItsRequest) {
  using test::CannedReply;
  Bridge b(command_table());
  const json graph_account = {{"server", "outlook.office365.com"},
                              {"port", 993},
                              {"user", "ann@contoso.com"},
                              {"pass", "unused"},
                              {"useSsl", true},
                              {"tenantId", "t1"},
                              {"clientId", "c1"},
                              {"clientSecret", "s1"}};
  // An account whose pass field carries the token.
  auto token_account = [](const char* server) {
    return json{
        {"server", server}, {"port", 993}, {"user", "u"}, {"pass", "tok"}, {"useSsl", true}};
  };
  auto with = [](json account, const json& extra) {
    account.update(extra);
    return account;
  };
  const std::string token = "/t1/oauth2/v2.0/token";
  const std::string user = "/graph/v1.0/users/ann%40contoso.com";
  struct Answered {
    std::string method, target;
    json body;
  };
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::vector<Answered> answered;
    std::string stalled_get;  // the GET that stalls; else the token POST does
    bool page_went_away;      // else the page cancels the call by name
  } cases[] = {
      {"Graph sign-in, the token request stalls", "login_imap", graph_account, {}, "", false},
      {"a Graph page of messages",
       "fetch_emails",
       with(graph_account, {{"folder", "f1"}, {"offset", 0}, {"limit", 50}}),
       {{"POST", token, {{"access_token", "app"}}}},
       user + "/mailFolders/f1/messages",
       true},
      {"a Graph attachment",
       "download_attachment",
       with(graph_account, {{"folder", "f1"}, {"uid", "m1"}, {"filename", "a.txt"}}),
       {{"POST", token, {{"access_token", "app"}}}},
       user + "/messages/m1/$value",
       false},
      {"a Google calendar listing",
       "fetch_emails",
       with(token_account("imap.gmail.com"),
            {{"folder", "virtual_calendar"}, {"offset", 0}, {"limit", 50}}),
       {},
       "/gcal/calendar/v3/calendars/primary/events",
       false},
      {"a Zoho calendar's events, after its calendar list",
       "fetch_emails",
       with(token_account("imap.zoho.eu"),
            {{"folder", "virtual_calendar"}, {"offset", 0}, {"limit", 50}}),
       {{"GET", "/zcal/eu/api/v1/calendars", {{"calendars", {{{"uid", "c1"}}}}}}},
       "/zcal/eu/api/v1/calendars/c1/events",
       true},
      {"a Microsoft note's content",
       "fetch_email_details",
       with(token_account("outlook.office365.com"),
            {{"folder", "virtual_journals"}, {"uid", "n1"}}),
       {},
       "/graph/v1.0/me/onenote/pages/n1/content",
       false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeProvider fake;
    const std::string base = fake.base_url();
    test::ScopedEnv login{"QO_MICROSOFT_LOGIN_BASE_URL", base};
    test::ScopedEnv graph{"QO_MICROSOFT_GRAPH_BASE_URL", base + "/graph"};
    test::ScopedEnv calendar{"QO_GOOGLE_CALENDAR_BASE_URL", base + "/gcal"};
    test::ScopedEnv zoho{"QO_ZOHO_CALENDAR_BASE_URL", base + "/zcal/{region}"};
    // Answers every request that must succeed before the stalled one, such as the token POST or a
    // calendar list.
    for (const auto& a : c.answered) fake.reply_json(a.method, a.target, a.body);
    // The stalled reply sends headers and then nothing, so the command blocks reading the body.
    const CannedReply stall{.send = CannedReply::Send::StallAfterHeaders};
    // An empty stalled_get marks the case where the token POST itself stalls, as in the sign-in
    // case.
    if (c.stalled_get.empty())
      fake.reply("POST", token, stall);
    else
      fake.reply("GET", c.stalled_get, stall);

    const std::string call = "http" + std::to_string(++n);
    b.invoke("main", call, c.command, c.args);
    // Cancels only once the provider has seen the request it stalls on.
    ASSERT_TRUE(fake.wait_for_stalls(1));
    if (c.page_went_away)
      b.bridge.cancel_window("main");
    else
      EXPECT_EQ(b.cancel("main", call), "null");
    // Same answer as in the IMAP cases, whether the call was named or the window's page went away.
    EXPECT_EQ(b.answers.wait("main " + call), std::string("ERR ") + kCommandCancelledText);
    // The request's connection was closed while the provider stalled, long before the 120 s the
    // HTTP helper would wait on a silent server.
    EXPECT_TRUE(fake.wait_for_hang_ups(1, 60s));
  }
}

}  // namespace
}  // namespace qo
