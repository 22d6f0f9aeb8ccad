// The client, connection and login against a private Dovecot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "dovecot_fixture.h"
#include "imap_service/connect.h"

namespace qo {
namespace {

using test::dovecot;

// compare with a length of prefix.size() returns nonzero for a shorter s, so that case is false.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// gtest's ASSERT macros need a void function, so this helper records failures with EXPECT and
// returns the client.
ImapClient logged_in(const AccountConfig& config) {
  auto c = connect_imap(config);
  EXPECT_TRUE(c.ok()) << c.error();
  auto l = imap_login(std::move(c).value(), config);
  EXPECT_TRUE(l.ok()) << l.error();
  return std::move(l).value();
}

// Each user logs in and out on a fresh connection; afterwards a wrong password shows that the
// server's refusal text comes back under "Login failed: ".
TEST(DovecotLogin, PasswordsAndRefusals) {
  const auto& dv = dovecot();
  // Every test user, "dave" with a password holding " and \.
  for (const auto& [user, pass] : dv.users) {
    auto c = connect_imap(dv.account(user));
    ASSERT_TRUE(c.ok()) << c.error();
    auto l = imap_login(std::move(*c), dv.account(user));
    ASSERT_TRUE(l.ok()) << user << ": " << l.error();
    EXPECT_TRUE(l->logout().ok());
  }
  AccountConfig wrong = dv.account("alice");
  wrong.pass = "wrong-password";
  auto c = connect_imap(wrong);
  // The connection succeeds; only the login is refused.
  ASSERT_TRUE(c.ok());
  auto l = imap_login(std::move(*c), wrong);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), "Login failed: No Response: Authentication failed.");
}

TEST(DovecotLogin, Xoauth2GoodAndBadTokens) {
  const auto& dv = dovecot();
  auto good = dv.oauth_account("alice", "good-token-alice");
  // A good token must give a session that can select INBOX.
  ImapClient client = logged_in(good);
  auto sel = client.select("INBOX");
  EXPECT_TRUE(sel.ok()) << sel.error();
  EXPECT_TRUE(client.logout().ok());

  struct Case {
    std::string token;
    std::optional<std::string> refresh;
    std::string suffix;
  } cases[] = {
      {"bad-token", std::nullopt, ""},
      {"bad-token", "", ". Token might be expired."},
      {"good-token-bob", "refresh", ". Token might be expired."},  // bob's token, alice's name
  };
  // Every case must fail and the error must never contain the token.
  for (const auto& c : cases) {
    auto bad = dv.oauth_account("alice", c.token);
    bad.refresh_token = c.refresh;
    auto conn = connect_imap(bad);
    ASSERT_TRUE(conn.ok());
    auto r = imap_login(std::move(*conn), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "OAuth2 Login failed: No Response: ")) << r.error();
    // ends_with with an empty suffix holds for any string, so the first case checks only the
    // prefix and that the token is absent.
    EXPECT_TRUE(r.error().ends_with(c.suffix) && r.error().find(c.token) == std::string::npos)
        << r.error();
  }
}

TEST(DovecotTls, TrustedCaNameMismatchAndUntrusted) {
  const auto& dv = dovecot();
  // The test CA is trusted first, so the only problem in the next two connections is the host
  // name.
  dv.trust_test_ca(true);
  {
    ImapClient client = logged_in(dv.account("bob", true));
    EXPECT_TRUE(client.select("INBOX").ok());
    EXPECT_TRUE(client.logout().ok());
  }
  AccountConfig by_address = dv.account("bob", true);
  // Verification checks the server name against the certificate, so an address the certificate
  // does not name fails the handshake.
  by_address.server = "127.0.0.1";  // the certificate names only "localhost"
  auto mismatch = connect_imap(by_address);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(starts_with(mismatch.error(), "TLS handshake failed for 127.0.0.1: "))
      << mismatch.error();

  // Without the CA the same connection fails certificate verification.
  dv.trust_test_ca(false);
  auto untrusted = connect_imap(dv.account("bob", true));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(starts_with(untrusted.error(),
                          "TLS handshake failed for localhost: certificate "
                          "verify failed"))
      << untrusted.error();
  // Plain connection to the TLS port: no handshake is tried, and the server, waiting for one,
  // sends no greeting.
  AccountConfig plain_to_tls = dv.account("bob", true);
  plain_to_tls.use_ssl = false;
  ImapConnectOptions quick;
  // The server waits for a handshake and sends nothing, so the idle limit ends the wait after 1 s.
  quick.idle_limit = std::chrono::seconds(1);
  auto plain = connect_imap(plain_to_tls, quick);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Connection timed out: no data from the server for 1 s");
}

// Commands and literals go out at once on both kinds of stream: with Nagle's delay on, the small
// write after a literal waits for the peer's delayed ACK, message after message.
TEST(DovecotTls, BothStreamKindsSendWithoutDelay) {
  const auto& dv = dovecot();
  dv.trust_test_ca(true);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // The socket is opened here, not by connect_imap, so the test can query the option on its fd
    // after wrapping it in a stream.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tls ? dv.imaps_port : dv.imap_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::unique_ptr<ImapStream> stream;
    if (tls) {
      auto connector = make_tls_connector();
      ASSERT_TRUE(connector.ok()) << connector.error();
      // The host name "localhost" is what the certificate is checked against.
      auto s = (*connector)->connect(fd, "localhost");
      ASSERT_TRUE(s.ok()) << s.error();
      stream = std::move(*s);
    } else {
      stream = make_plain_stream(fd);
    }
    // A nonzero TCP_NODELAY shows that creating the stream turned Nagle's algorithm off.
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    stream->close();
  }
}

TEST(DovecotSession, ListStatusSelectAppendSearchFetch) {
  const auto& dv = dovecot();
  dv.seed("carol", "INBOX", test::sample_message("first", "<m1@example.org>"));
  // The non-ASCII subject is searched for later as a UTF-8 literal.
  dv.seed("carol", "INBOX", test::sample_message("second caf\xc3\xa9", "<m2@example.org>"));
  dv.seed("carol", "Work", test::sample_message("work item"));
  ImapClient client = logged_in(dv.account("carol"));

  auto boxes = client.list("", "*");
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  std::vector<std::string> names;
  for (const auto& b : *boxes) {
    names.push_back(b.name);
    EXPECT_EQ(b.delimiter, "/");
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "INBOX"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Work"), names.end());

  std::string_view messages[] = {"MESSAGES"};
  // STATUS asks for MESSAGES only; the two messages seeded into INBOX must be counted.
  auto st = client.status("INBOX", messages);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->messages, 2u);
  // A mailbox that does not exist gives the server's NO text.
  EXPECT_TRUE(starts_with(client.status("Nope", messages).error(), "No Response: "));

  auto sel = client.select("INBOX");
  ASSERT_TRUE(sel.ok()) << sel.error();
  EXPECT_EQ(sel->exists, 2u);
  EXPECT_TRUE(sel->uid_validity.has_value());
  // Two seeded messages get UIDs 1 and 2, so the next UID is 3.
  EXPECT_EQ(sel->uid_next, 3u);
  EXPECT_FALSE(sel->read_only);

  // APPEND with flags and a date, then read it back both ways.
  std::string appended = test::sample_message("third \"quoted\"", "<m3@example.org>", "line\r\n");
  std::string_view flags[] = {"\\Seen"};
  // The date uses the IMAP date-time format "dd-Mon-yyyy hh:mm:ss +zone".
  ASSERT_TRUE(client.append("INBOX", flags, "05-Mar-2024 10:00:00 +0000", appended).ok());
  auto stored = dv.messages("carol", "INBOX");
  ASSERT_EQ(stored.size(), 3u);
  // The stored copy has LF line ends, so it is compared with lf_lines of what was sent.
  EXPECT_EQ(stored[2], test::lf_lines(appended));

  ImapSearchArg all[] = {ImapSearchArg::atom("ALL")};
  auto uids = client.uid_search(all);
  ASSERT_TRUE(uids.ok()) << uids.error();
  EXPECT_EQ(*uids, (std::vector<uint32_t>{1, 2, 3}));
  ImapSearchArg by_subject[] = {ImapSearchArg::atom("SUBJECT"),
                                ImapSearchArg::string("caf\xc3\xa9")};
  auto found = client.uid_search(by_subject, true);  // a literal in UTF-8
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<uint32_t>{2}));
  ImapSearchArg since[] = {ImapSearchArg::atom("ALL"), ImapSearchArg::atom("FROM"),
                           ImapSearchArg::quoted("sender@example.org"),
                           ImapSearchArg::atom("SUBJECT"), ImapSearchArg::quoted("\"quoted\"")};
  auto quoted = client.uid_search(since);
  ASSERT_TRUE(quoted.ok()) << quoted.error();
  EXPECT_EQ(*quoted, (std::vector<uint32_t>{3}));

  auto whole = client.uid_fetch("3", "RFC822");
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].message(), appended);
  auto heads = client.fetch("1:3", "(UID RFC822.HEADER RFC822.SIZE BODYSTRUCTURE FLAGS)");
  ASSERT_TRUE(heads.ok()) << heads.error();
  ASSERT_EQ(heads->size(), 3u);
  for (const auto& m : *heads) {
    EXPECT_TRUE(m.uid && m.header && m.size && m.bodystructure && m.flags);
    EXPECT_NE(m.header->find("Subject: "), std::string::npos);
  }
  // RFC822.SIZE counts bytes with CRLF line ends, the same bytes that were appended.
  EXPECT_EQ((*heads)[2].size, appended.size());
  ASSERT_TRUE((*heads)[2].flags.has_value());
  EXPECT_NE(std::find((*heads)[2].flags->begin(), (*heads)[2].flags->end(), "\\Seen"),
            (*heads)[2].flags->end());
  // BODY.PEEK reads without setting \Seen; the header section is returned under its section name.
  auto peek = client.uid_fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[])");
  ASSERT_TRUE(peek.ok()) << peek.error();
  ASSERT_EQ(peek->size(), 1u);
  EXPECT_EQ((*peek)[0].section("HEADER.FIELDS (SUBJECT)"), "Subject: first\r\n\r\n");
  EXPECT_EQ((*peek)[0].message(), test::sample_message("first", "<m1@example.org>"));
  // A UID that matches nothing is not an error: the result is just empty.
  auto none = client.uid_fetch("99", "RFC822");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto ex = client.examine("Work");
  ASSERT_TRUE(ex.ok());
  // EXAMINE opens the mailbox read-only, unlike SELECT above.
  EXPECT_TRUE(ex->read_only);
  EXPECT_EQ(ex->exists, 1u);
  EXPECT_TRUE(starts_with(client.select("Missing").error(), "No Response: "));
  EXPECT_TRUE(client.logout().ok());
}

TEST(DovecotSession, LargeMessageStreamsThrough) {
  const auto& dv = dovecot();
  std::string body;
  // Appends lines until the body reaches 6 MiB.
  for (int i = 0; body.size() < (6u << 20); ++i)
    body += "line " + std::to_string(i) + " of a long body\r\n";
  std::string message = test::sample_message("large", "<big@example.org>", body);
  ImapClient client = logged_in(dv.account("alice"));
  ASSERT_TRUE(client.append("INBOX", {}, std::nullopt, message).ok());
  ASSERT_TRUE(client.select("INBOX").ok());
  size_t calls = 0;
  // The callback runs once for each message; returning an empty Status lets the fetch go on.
  auto s = client.uid_fetch_each("1:*", "(UID RFC822)", [&](const ImapFetchView& v) -> Status {
    ++calls;
    EXPECT_EQ(v.message(), message);
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(client.logout().ok());
}

TEST(DovecotCreate, NewExistingAndQuotedNames) {
  const auto& dv = dovecot();
  auto bob = dv.account("bob");
  // "Backup" appears twice: creating a folder that already exists must also succeed.
  for (std::string name : {"Backup", "Backup/Inbox", "Backup", "odd \"name\\x", "caf\xc3\xa9"}) {
    auto r = create_remote_folder(name, bob);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
  }
  auto names = dv.mailboxes("bob");
  for (std::string name : {"Backup", "Backup/Inbox", "odd \"name\\x"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // A login failure comes back unchanged.
  auto wrong = bob;
  wrong.pass = "nope";
  // The error passes through create_remote_folder unchanged, with no wording of its own added.
  EXPECT_EQ(create_remote_folder("X", wrong).error(),
            "Login failed: No Response: Authentication failed.");
}

}  // namespace
}  // namespace qo
