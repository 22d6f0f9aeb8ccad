// The client against slow, broken and hostile servers: every case must end with a clear error (or
// a clean success) well within a bound, and where memory is the point, without the heap growing
// with what the server claims or sends.
//
// Memory is measured as heap bytes in use (AddressSanitizer's count of allocated bytes, or
// mallinfo2 without it), sampled by a thread while the command runs: RSS under AddressSanitizer
// moves with its shadow memory and quarantine, the allocated-byte count does not. The scripted
// server's own script is built before sampling starts and it allocates nothing while sending.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imap_service/connect.h"
#include "scripted_client.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand because only the AddressSanitizer runtime provides this counter, so the
// declaration exists only in sanitizer builds.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qo {
namespace {

using test::ScriptedImapServer;
using S = ScriptedImapServer;
using namespace std::chrono_literals;

// The greeting carries a CAPABILITY list with IMAP4rev1 and AUTH=XOAUTH2; cases that test other
// capabilities or a refusal send a greeting of their own instead.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n";

// Returns heap bytes in use now; the value means something only when compared with another reading
// from the same process, as HeapGrowth does.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // With glibc, uordblks counts bytes in chunks in use in the arenas and hblkhd counts bytes in
  // mmap-ed blocks, where large allocations such as 1 MiB literals usually go, so both are summed.
  return m.uordblks + m.hblkhd;
#endif
}

// The most the heap grew above its level at construction, sampled every 2 ms until growth().
class HeapGrowth {
 public:
  // The base is taken before the sampling thread starts, and peak_ starts equal to it, so only
  // growth from here on counts.
  HeapGrowth() : base_(heap_in_use()), peak_(base_) {
    // Sampling every 2 ms can miss a short spike between two samples; finish() adds one last
    // sample after the thread stops.
    thread_ = std::thread([this] {
      while (!done_) {
        sample();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Joining here keeps the thread from outliving the members it reads; after growth() this call
  // does nothing.
  ~HeapGrowth() { finish(); }
  // Stops sampling first, so the returned value is final and later heap changes do not affect it.
  size_t growth() {
    finish();
    // Clamped to zero: the heap can end below the base when memory allocated before construction
    // is freed meanwhile.
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  // The read and the write are not one atomic step, but sample() never runs on two threads at
  // once: finish() calls it only after join().
  void sample() { peak_ = std::max(peak_.load(), heap_in_use()); }
  // done_ must be set before join() or the loop never ends; the sample after join() records the
  // heap as the command left it.
  void finish() {
    // A thread that is no longer joinable means sampling already ended, so a second call (growth()
    // and then the destructor) returns at once.
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
    sample();
  }
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Follows the table's rule that an empty string means success, so one EXPECT_EQ checks both
// successes and exact error texts.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "" : r.error();
}

using Action = std::function<std::string(AccountConfig, const ImapConnectOptions&)>;

// Only connects, so the greeting alone decides the result.
Action connect_only() {
  return [](AccountConfig config, const ImapConnectOptions& options) {
    return error_of(connect_imap(config, options));
  };
}

// Connects and logs in; `xoauth2` picks AUTHENTICATE XOAUTH2 over LOGIN.
Action login(bool xoauth2 = false) {
  // config is taken by value, so the change to tenant_id stays inside this call.
  return [xoauth2](AccountConfig config, const ImapConnectOptions& options) {
    if (xoauth2) config.tenant_id = "";
    auto c = connect_imap(config, options);
    // The "connect: " prefix matches none of the expected texts, so a case that meant to reach
    // login but failed earlier shows up as a mismatch.
    if (!c) return "connect: " + c.error();
    return error_of(imap_login(std::move(*c), config));
  };
}

// Connects (the greeting must be fine) and runs `use` on the client.
Action with_client(std::function<std::string(ImapClient&)> use) {
  // The client is used through a reference and is destroyed when the lambda returns, after `use`
  // has produced its string.
  return [use](AccountConfig config, const ImapConnectOptions& options) {
    auto c = connect_imap(config, options);
    if (!c) return "connect: " + c.error();
    return use(*c);
  };
}

// Builds an IMAP literal: the byte count in braces, CRLF, then that many bytes; literal(3) is
// "{3}\r\nxxx".
std::string literal(size_t n, char fill = 'x') {
  return "{" + std::to_string(n) + "}\r\n" + std::string(n, fill);
}

TEST(HostileServer, EndsWithAClearErrorInBoundedTimeAndMemory) {
  // A literal of 1 << 20 = 1048576 bytes; the cases send 32 of them, so keeping them all would
  // take 32 MiB.
  const std::string mib = literal(1 << 20);
  // The "1 s" matches options.idle_limit, set to 1s for every case in the loop below.
  const std::string timed_out = "Connection timed out: no data from the server for 1 s";
  // Each case appends the specific reason in parentheses to this prefix.
  const std::string unparsable = "Bye Response: unable to parse server response ";
  // The literal of 1048577 bytes below is one byte past this bound; three literals of 400000 bytes
  // sum to 1200000, also past it.
  imap::Limits one_mib_responses;
  one_mib_responses.max_response = 1 << 20;
  imap::Limits short_lines;
  // 64 KiB of line text; the case using it sends 4096 chunks of 4096 bytes, 16 MiB with no line
  // end.
  short_lines.max_line_text = 64 << 10;
  imap::Limits few;
  // The scripts send five search results against this bound of 3 and three folders against the
  // bound of 2.
  few.max_search_results = 3;
  few.max_folders = 2;
  // 64 MiB is more than loopback socket buffers absorb, so the client's write stalls while the
  // server reads nothing, which leads to the "accepted no data" time-out.
  const std::string big_message(64 << 20, 'm');  // more than loopback buffers hold

  // Defaults: SIZE_MAX sets no memory bound, default limits, plain TCP, and a nullopt `sent`
  // leaves the client's lines unchecked.
  struct Case {
    std::string name;
    std::vector<S::Step> script;
    Action action;
    std::string error;  // "" for success
    size_t max_growth = SIZE_MAX;
    imap::Limits limits = {};
    bool tls = false;
    // An empty vector, unlike nullopt, requires that the client sent no line at all.
    std::optional<std::vector<std::string>> sent = std::nullopt;  // lines the client sent
  } cases[] = {
      {"no greeting", {S::silence()}, connect_only(), timed_out},
      {"TLS handshake unanswered",
       {S::silence()},
       connect_only(),
       "TLS handshake failed for 127.0.0.1: " + timed_out,
       SIZE_MAX,
       {},
       true},
      {"silent after the greeting",
       {S::send(kGreeting), S::silence()},
       login(),
       "Login failed: " + timed_out},
      {"unterminated line, then silence",
       {S::send(kGreeting), S::line(), S::send("* OK still talk"), S::silence()},
       with_client([](ImapClient& c) -> std::string { return error_of(c.list("", "*")); }),
       timed_out},
      {"a line without end",
       {S::send(kGreeting), S::line(), S::send_repeated(std::string(4096, 'x'), 4096)},
       with_client([](ImapClient& c) -> std::string { return error_of(c.list("", "*")); }),
       unparsable + "(response line too long)",
       1 << 20,
       short_lines},
      {"literal shorter than announced, then silence",
       {S::send(kGreeting), S::line(), S::send("* 1 FETCH (UID 4 BODY[] {1000}\r\n0123456789"),
        S::silence()},
       with_client(
           [](ImapClient& c) -> std::string { return error_of(c.uid_fetch("4", "BODY[]")); }),
       timed_out},
      {"huge literal announced, ten bytes sent",
       {S::send(kGreeting), S::line(),
        S::send("* 1 FETCH (UID 4 BODY[] {2000000000}\r\n0123456789"), S::silence()},
       with_client(
           [](ImapClient& c) -> std::string { return error_of(c.uid_fetch("4", "BODY[]")); }),
       timed_out,
       1 << 20},
      {"literal past the response bound",
       {S::send(kGreeting), S::line(), S::send("* 1 FETCH (UID 4 BODY[] {1048577}\r\n"),
        S::silence()},
       with_client(
           [](ImapClient& c) -> std::string { return error_of(c.uid_fetch("4", "BODY[]")); }),
       unparsable + "(response too large)",
       SIZE_MAX,
       one_mib_responses},
      {"literals adding up past the response bound",
       {S::send(kGreeting), S::line(),
        S::send("* 1 FETCH (UID 4 BODY[1] " + literal(400000) + " BODY[2] " + literal(400000) +
                " BODY[3] " + literal(400000) + ")\r\na1 OK\r\n")},
       with_client(
           [](ImapClient& c) -> std::string { return error_of(c.uid_fetch("4", "BODY[]")); }),
       unparsable + "(response too large)",
       SIZE_MAX,
       one_mib_responses},
      {"unsolicited FETCHes with big literals during SELECT",
       {S::send(kGreeting), S::line(),
        S::send_repeated("* 9 FETCH (UID 9 BODY[] " + mib + ")\r\n", 32),
        S::send("* 3 EXISTS\r\na1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string {
         // Thirty-two unsolicited 1 MiB FETCHes precede the EXISTS line; success needs EXISTS read
         // as 3 while the heap stays within 256 KiB, so those literals cannot be kept.
         auto r = c.select("INBOX");
         return r ? (r->exists == 3 ? "" : "wrong EXISTS") : r.error();
       }),
       "",
       256 << 10},
      {"FETCHes of other messages during UID FETCH",
       {S::send(kGreeting), S::line(),
        S::send_repeated("* 9 FETCH (UID 9 BODY[] " + mib + ")\r\n", 32),
        S::send("* 4 FETCH (UID 4 BODY[] {5}\r\nhello)\r\na1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string {
         auto r = c.uid_fetch("4", "BODY[]");
         if (!r) return r.error();
         // Only UID 4 was requested, so exactly one row holding "hello" must come back; the UID 9
         // responses are dropped.
         return r->size() == 1 && r->front().message() == "hello" ? "" : "wrong messages";
       }),
       "",
       256 << 10},
      {"FETCHes of other sequence numbers during FETCH",
       {S::send(kGreeting), S::line(),
        S::send_repeated("* 9 FETCH (FLAGS () BODY[] " + mib + ")\r\n", 32),
        S::send("* 2 FETCH (FLAGS () BODY[] {5}\r\nhello)\r\na1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string {
         auto r = c.fetch("1:2", "(FLAGS BODY[])");
         if (!r) return r.error();
         // Sequence number 9 lies outside 1:2, so only the row for 2 may remain.
         return r->size() == 1 && r->front().seq == 2 ? "" : "wrong messages";
       }),
       "",
       256 << 10},
      // The UID shows only after the literal: each is read whole, then dropped, never kept (the
      // bound
      // leaves room for one response and the buffer's growth; keeping them would take 32 MiB).
      {"FETCHes of other messages, UID last",
       {S::send(kGreeting), S::line(),
        S::send_repeated("* 9 FETCH (BODY[] " + mib + " UID 9)\r\n", 32), S::send("a1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string {
         // The UID appears only after each 1 MiB literal, so every literal is read before the
         // client can tell that it is not wanted; the 3 MiB bound is what allows for this.
         auto r = c.uid_fetch("4", "BODY[]");
         return r ? (r->empty() ? "" : "kept a message not asked for") : r.error();
       }),
       "",
       3 << 20},
      {"BYE greeting",
       {S::send("* BYE Too many connections from your address\r\n")},
       connect_only(),
       "Server refused the connection: Too many connections from your address"},
      {"BYE greeting without text",
       {S::send("* BYE\r\n")},
       connect_only(),
       "Server refused the connection: no explanation given"},
      {"greeting that is no greeting",
       {S::send("a1 OK hello\r\n")},
       connect_only(),
       unparsable + "(unexpected greeting)"},
      {"LOGINDISABLED in the greeting",
       {S::send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n"), S::silence()},
       login(),
       std::string("Login failed: ") + kLoginDisabledText,
       SIZE_MAX,
       {},
       false,
       std::vector<std::string>{}},
      {"LOGINDISABLED in a CAPABILITY response",
       {S::send(kGreeting), S::line(), S::send("* CAPABILITY IMAP4rev1 LoginDisabled\r\na1 OK\r\n"),
        S::silence()},
       with_client([](ImapClient& c) -> std::string {
         // CREATE makes the server send the mixed-case LoginDisabled capability; the `sent` list
         // holds only the CREATE line, so the later login must fail without sending LOGIN.
         if (!c.create("x")) return std::string("CREATE failed");
         return error_of(c.login("user", "pass"));
       }),
       kLoginDisabledText,
       SIZE_MAX,
       {},
       false,
       std::vector<std::string>{"a1 CREATE \"x\""}},
      {"PREAUTH greeting",
       {S::send("* PREAUTH [CAPABILITY IMAP4rev1] logged in as user\r\n"), S::line(),
        S::send("* LIST () \"/\" INBOX\r\na1 OK\r\n")},
       [](AccountConfig config, const ImapConnectOptions& options) {
         // Under PREAUTH, imap_login must succeed without sending credentials: the only line the
         // server receives is the LIST.
         auto c = connect_imap(config, options);
         if (!c) return c.error();
         auto in = imap_login(std::move(*c), config);
         if (!in) return in.error();
         return error_of(in->list("", "*"));
       },
       "",
       SIZE_MAX,
       {},
       false,
       std::vector<std::string>{"a1 LIST \"\" *"}},
      {"endless continuation requests during XOAUTH2",
       {S::send(kGreeting), S::line(), S::send("+ \r\n"), S::line(), S::send("+ e30=\r\n"),
        S::line(), S::send_repeated("+ \r\n", 100000)},
       login(true),
       "OAuth2 Login failed: " + unparsable + "(unexpected continuation request)",
       SIZE_MAX,
       {},
       false,
       std::vector<std::string>{"a1 AUTHENTICATE XOAUTH2", test::xoauth2_response(), ""}},
      {"endless continuation requests during APPEND",
       {S::send(kGreeting), S::line(), S::send("+ \r\n"), S::bytes(2), S::line(),
        S::send_repeated("+ \r\n", 100000)},
       with_client([](ImapClient& c) -> std::string {
         // The server accepts the 2-byte literal and then keeps sending continuation requests; the
         // client must fail instead of answering them one after another.
         return error_of(c.append("INBOX", {}, std::nullopt, "hi"));
       }),
       unparsable + "(unexpected continuation request)",
       SIZE_MAX,
       {},
       false,
       std::vector<std::string>{"a1 APPEND \"INBOX\" () {2}", "hi"}},
      {"server takes no data during APPEND",
       {S::send(kGreeting), S::line(), S::send("+ go\r\n"), S::silence()},
       with_client([&](ImapClient& c) -> std::string {
         // Captures big_message by reference; the lambda runs only inside this test's loop, while
         // big_message still exists.
         return error_of(c.append("INBOX", {}, std::nullopt, big_message));
       }),
       "Connection timed out: the server accepted no data for 1 s"},
      {"the same FETCH response over and over: each message kept once",
       {S::send(kGreeting), S::line(), S::send_repeated("* 120 FETCH (FLAGS ())\r\n", 1000),
        S::send_repeated("* 120 FETCH (UID 500 RFC822.HEADER " + literal(256 << 10) + ")\r\n",
                         1000),
        S::send_repeated("* 119 FETCH (UID 499 FLAGS (\\Seen))\r\n", 1000), S::send("a1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string {
         // The script sends each FETCH response 1000 times, including a 256 KiB header, 256 MiB in
         // total; two rows within 2 MiB of growth show that repeats for one message are merged
         // into one kept row.
         auto r = c.fetch("119:120", "(UID RFC822.HEADER)");
         if (!r) return r.error();
         if (r->size() != 2) return "rows: " + std::to_string(r->size());
         // The first row must still hold the whole header after the later FLAGS-only responses.
         return r->front().header && r->front().header->size() == (256 << 10) ? "" : "header lost";
       }),
       "",
       2 << 20},
      {"untagged BYE with the server's reason",
       {S::send(kGreeting), S::line(), S::send("* BYE Server shutting down for maintenance\r\n"),
        S::silence()},
       with_client([](ImapClient& c) -> std::string { return error_of(c.list("", "*")); }),
       "Bye Response: Server shutting down for maintenance"},
      {"untagged BYE during LOGIN",
       {S::send(kGreeting), S::line(), S::send("* BYE Too many logins\r\n"), S::close()},
       login(),
       "Login failed: Bye Response: Too many logins"},
      {"untagged BYE during XOAUTH2",
       {S::send(kGreeting), S::line(), S::send("* BYE Too many logins\r\n"), S::close()},
       login(true),
       "OAuth2 Login failed: Bye Response: Too many logins"},
      {"too many search results",
       {S::send(kGreeting), S::line(), S::send("* SEARCH 1 2 3\r\n* SEARCH 4 5\r\na1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string {
         // The server splits five UIDs over two SEARCH lines, so the bound of 3 must hold across
         // lines, not only within one.
         ImapSearchArg all[] = {ImapSearchArg::atom("ALL")};
         return error_of(c.uid_search(all));
       }),
       "Too many search results: more than 3",
       SIZE_MAX,
       few},
      {"too many folders",
       {S::send(kGreeting), S::line(),
        S::send("* LIST () \"/\" a\r\n* LIST () \"/\" b\r\n* LIST () \"/\" c\r\na1 OK\r\n")},
       with_client([](ImapClient& c) -> std::string { return error_of(c.list("", "*")); }),
       "Too many folders: more than 2",
       SIZE_MAX,
       few},
  };
  // Each case gets its own server, so scripts and received lines do not mix across cases.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server, with its script, is built before HeapGrowth, so its memory belongs to the base
    // and not to the measured growth.
    ScriptedImapServer server(c.script);
    AccountConfig config = server.account();
    config.use_ssl = c.tls;
    ImapConnectOptions options;
    // A 1 s idle limit keeps the silent cases short; the 10 s bound on `took` checks that no case
    // waits much longer than that.
    options.idle_limit = 1s;
    options.limits = c.limits;
    auto start = std::chrono::steady_clock::now();
    // Constructed just before the action, so the measured growth covers only the client's work.
    HeapGrowth heap;
    std::string error = c.action(config, options);
    // Read right after the action, which stops sampling before the checks below allocate anything.
    size_t growth = heap.growth();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, c.error);
    EXPECT_LT(took, 10s);
    EXPECT_LE(growth, c.max_growth);
    if (c.sent) {
      EXPECT_EQ(server.received_lines(), *c.sent);
    }
  }
}

// A server that keeps talking, never answering, is cut off by the connection's time limit as a
// whole: the idle limit alone would wait for as long as lines keep coming.
TEST(HostileServer, AServerThatKeepsTalkingIsCutOffByTheTimeLimit) {
  // 100,000,000 repeats keep the server sending for longer than the test waits, so data never
  // stops arriving.
  struct Case {
    std::string name;
    std::vector<S::Step> script;
  } cases[] = {
      {"untagged lines without end during LOGIN",
       {S::send(kGreeting), S::line(), S::send_repeated("* OK still here\r\n", 100'000'000)}},
      {"FETCH data of other messages without end during LOGIN",
       {S::send(kGreeting), S::line(),
        S::send_repeated("* 1 FETCH (BODY[] " + literal(64 << 10) + ")\r\n", 100'000'000)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(c.script);
    ImapConnectOptions options;
    options.idle_limit = 1s;
    // With idle_limit at 1s and lines arriving constantly, only this 2 s limit on the whole
    // command can end the login.
    options.time_limit = 2s;
    auto start = std::chrono::steady_clock::now();
    std::string error = login()(server.account(), options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "Login failed: Connection timed out: the command did not finish within 2 s");
    // At least 2 s shows that the time limit ended the command, not an earlier idle time-out.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 15s);
  }
}

// The bounds above would hold as well for a server whose messages the client drops by mistake:
// the same kinds of responses for the requested messages arrive whole.
TEST(HostileServer, RequestedMessagesStillArriveWhole) {
  // Exactly 1048576 bytes, matching the {1048576} announced in both FETCH responses below.
  const std::string mib(1 << 20, 'y');
  // Message 1 sends its UID before the literal and message 2 after it; UID 20 gets no response;
  // the second command, tagged a2, gets only sequence number 3.
  ScriptedImapServer server(
      {S::send(kGreeting), S::line(),
       S::send("* 1 FETCH (UID 7 BODY[] {1048576}\r\n" + mib + ")\r\n" +
               "* 2 FETCH (BODY[] {1048576}\r\n" + mib + " UID 8)\r\na1 OK\r\n"),
       S::line(), S::send("* 3 FETCH (BODY[] {3}\r\nabc)\r\na2 OK\r\n")});
  auto c = connect_imap(server.account());
  ASSERT_TRUE(c.ok()) << c.error();
  auto r = c->uid_fetch("7:8,20", "BODY[]");
  ASSERT_TRUE(r.ok()) << r.error();
  // Two rows: the missing UID 20 simply produces no row.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].uid, 7u);
  EXPECT_EQ((*r)[1].uid, 8u);
  EXPECT_EQ((*r)[1].message(), mib);
  // Only sequence number 3 is answered, so a single row with "abc" must come back.
  auto by_seq = c->fetch("3,1", "BODY[]");
  ASSERT_TRUE(by_seq.ok()) << by_seq.error();
  ASSERT_EQ(by_seq->size(), 1u);
  EXPECT_EQ((*by_seq)[0].message(), "abc");
}

TEST(HostileServer, SequenceSetsAreCheckedBeforeSending) {
  // The server answers one command only, so each invalid set must be rejected before anything is
  // sent.
  ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("a1 OK\r\n")});
  auto c = connect_imap(server.account());
  ASSERT_TRUE(c.ok()) << c.error();
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  for (std::string set : {",", "1,", ",1", "1:", ":2", "1::2", "1:2:3", "**", "4294967296"})
    EXPECT_EQ(c->uid_fetch(set, "RFC822").error(), "Invalid sequence set") << set;
  EXPECT_TRUE(c->uid_fetch("1:*,5,2:3", "UID").ok());
  c->close();
  // One line received shows that none of the rejected sets reached the server.
  EXPECT_EQ(server.received_lines(), std::vector<std::string>{"a1 UID FETCH 1:*,5,2:3 UID"});
}

}  // namespace
}  // namespace qo
