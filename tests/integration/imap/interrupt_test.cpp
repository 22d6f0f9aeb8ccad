// Stopping a client from another thread: its interrupter, and a control byte's stop hooks that
// call it, end a read or write blocked on a server that went quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "imap_service/connect.h"
#include "scripted_imap.h"

namespace qo {
namespace {

using test::ScriptedImapServer;
using S = ScriptedImapServer;
using namespace std::chrono_literals;

const std::string kGreeting = "* OK ready\r\n";

TEST(Interrupt, EndsABlockedReadOrWriteAtOnce) {
  const std::string big_message(64 << 20, 'm');  // more than loopback buffers hold
  struct Case {
    std::string name;
    std::vector<S::Step> script;
    std::function<Status(ImapClient&)> command;
    bool through_control_byte;
  } cases[] = {
      {"blocked read",
       {S::send(kGreeting), S::line(), S::silence()},
       [](ImapClient& c) { return c.create("x"); },
       false},
      {"blocked write",
       {S::send(kGreeting), S::line(), S::send("+ go\r\n"), S::silence()},
       [&](ImapClient& c) { return c.append("INBOX", {}, std::nullopt, big_message); },
       false},
      {"blocked read, stopped through the control byte",
       {S::send(kGreeting), S::line(), S::silence()},
       [](ImapClient& c) { return c.create("x"); },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(c.script);
    auto client = connect_imap(server.account());  // the default 120 s idle limit
    ASSERT_TRUE(client.ok()) << client.error();
    ControlByte control;
    StopHookRegistration reg = control.on_stop([i = client->interrupter()] { i->interrupt(); });
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (c.through_control_byte)
        control.set(Control::Stopped);
      else
        client->interrupter()->interrupt();
    });
    auto start = std::chrono::steady_clock::now();
    Status s = c.command(*client);
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(s.ok() ? "" : s.error(), "Connection interrupted");
    EXPECT_LT(took, 1300ms);
    EXPECT_FALSE(client->is_open());
    EXPECT_EQ(client->create("y").error(), "Connection Lost");
  }
}

TEST(Interrupt, OutlivesItsClientAndReachesOnlyItsOwnSocket) {
  ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("a1 OK\r\n")});
  std::shared_ptr<ImapInterrupter> stale;
  {
    auto client = connect_imap(server.account());
    ASSERT_TRUE(client.ok()) << client.error();
    stale = client->interrupter();
    ImapClient moved = std::move(*client);
    EXPECT_EQ(moved.interrupter(), stale);
  }
  // The socket it knew is closed: its number may already belong to another connection.
  ScriptedImapServer other({S::send(kGreeting), S::line(), S::send("a1 OK\r\n")});
  auto next = connect_imap(other.account());
  ASSERT_TRUE(next.ok()) << next.error();
  stale->interrupt();
  EXPECT_TRUE(next->create("x").ok());
}

TEST(Interrupt, InterruptedBeforeTheCommandFailsAtOnce) {
  ScriptedImapServer server({S::send(kGreeting), S::silence()});
  auto client = connect_imap(server.account());
  ASSERT_TRUE(client.ok()) << client.error();
  client->interrupter()->interrupt();
  EXPECT_EQ(client->create("x").error(), "Connection interrupted");
  client->interrupter()->interrupt();  // again, on a closed client: nothing happens
}

TEST(StopHooks, RunOnEachStopUntilUnregistered) {
  ControlByte control;
  int calls = 0;
  {
    StopHookRegistration reg = control.on_stop([&] { ++calls; });
    control.set(Control::Paused);
    EXPECT_EQ(calls, 0);
    control.set(Control::Stopped);
    EXPECT_EQ(calls, 1);
    control.set(Control::Stopped);  // no change: no second call
    EXPECT_EQ(calls, 1);
    control.set(Control::Running);
    EXPECT_TRUE(control.set_if(Control::Running, Control::Stopped));
    EXPECT_EQ(calls, 2);
  }
  control.set(Control::Running);
  control.set(Control::Stopped);
  EXPECT_EQ(calls, 2);  // the registration is gone
  // Registered while stopped: runs at once, and a hook may use the byte itself.
  Control seen = Control::Running;
  StopHookRegistration late = control.on_stop([&] { seen = control.get(); });
  EXPECT_EQ(seen, Control::Stopped);
}

TEST(StopHooks, UnregisteringWaitsForARunningHook) {
  auto control = std::make_unique<ControlByte>();
  std::atomic<bool> started{false}, finished{false};
  StopHookRegistration reg = control->on_stop([&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  std::thread stopper([&] { control->set(Control::Stopped); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  stopper.join();
  // A registration may outlive its control byte.
  StopHookRegistration orphan = control->on_stop([] {});
  control.reset();
  orphan.reset();
}

}  // namespace
}  // namespace qo
