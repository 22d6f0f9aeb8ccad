// The IMAP route of the browsing commands against a private Dovecot: folder list, pages, message
// details, attachments, and that browsing leaves the mailbox's flags as they were.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "browsing/browsing_reads.h"
#include "browsing_test_support.h"
#include "dovecot_fixture.h"
#include "imap_service/connect.h"
#include "records/base64.h"

namespace qo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Puts "\r" before every "\n". Input must use bare LF, since an existing CRLF would become
// "\r\r\n".
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Reads a MIME fixture byte for byte from the `QO_MIME_FIXTURES` directory and turns its line ends
// into CRLF.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QO_MIME_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return crlf(ss.str());
}

// Browsing arguments for alice over plain IMAP on the fixture's port. Keys in `extra` overwrite
// the defaults.
json alice(json extra = json::object()) {
  json a = {{"server", "127.0.0.1"},
            {"port", test::dovecot().imap_port},
            {"user", "alice"},
            {"pass", test::dovecot().users.at("alice")},
            {"useSsl", false}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

AccountConfig alice_account() { return test::dovecot().account("alice"); }

// A directly logged-in client, used to seed the mailboxes and to read flags without going through
// the browsing commands.
ImapClient logged_in() {
  auto client = connect_imap(alice_account());
  EXPECT_TRUE(client) << client.error();
  auto in = imap_login(std::move(*client), alice_account());
  EXPECT_TRUE(in) << in.error();
  return std::move(*in);
}

// The hostile attachment names and their message: one that leads out of the folder, one that
// reads as ending in ".pdf" (an RFC 2231 name holding U+202E).
const char* kHostileName = "../../escape.txt";
const char* kSpoofName = "invoice\u202efdp.exe";
// Appended fifth to "Details", so its UID is 5. It holds a text body and two attachments, named
// `kHostileName` and `kSpoofName`.
const std::string kHostile = crlf(
    "Subject: hostile\nContent-Type: multipart/mixed; boundary=h\n\n--h\nContent-Type: "
    "text/plain\n\nsee attached\n--h\nContent-Type: text/plain\nContent-Disposition: attachment; "
    "filename=\"../../escape.txt\"\n\nescaped?\n--h\nContent-Type: application/octet-stream\n"
    "Content-Disposition: attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe\n\nspoof\n--h--\n");

// Its exact length is the expected "size" of the Date-only row.
const std::string kDateOnly = "Date: Tue, 2 Jan 2024 09:00:00 +0000\r\n\r\nx\r\n";

// Seeds alice's mailboxes once, before the first test of the binary. Every test reads this data
// and assumes UIDs follow append order.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ImapClient c = logged_in();  // the first use starts the private Dovecot for this binary
    for (const char* box : {"Paged", "Empty", "Details", "Headers", "Seen"})
      ASSERT_TRUE(c.create(box)) << box;
    // UIDs 1..120 in "Paged", where message n has subject "Message n" and sender
    // "sender<n>@example.com".
    for (int i = 1; i <= 120; ++i) {
      std::string msg = "From: sender" + std::to_string(i) + "@example.com\r\nSubject: Message " +
                        std::to_string(i) +
                        "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody " +
                        std::to_string(i) + "\r\n";
      ASSERT_TRUE(c.append("Paged", {}, std::nullopt, msg));
    }
    // UIDs 1 to 4 in "Details" in this order: alternative, mixed, nested, charsets.
    for (const char* f : {"alternative.eml", "mixed.eml", "nested.eml", "charsets.eml"})
      ASSERT_TRUE(c.append("Details", {}, std::nullopt, fixture(f))) << f;
    ASSERT_TRUE(c.append("Details", {}, std::nullopt, kHostile));
    const std::array<std::string, 3> headers = {
        "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-1?Q?caf=E9?=\r\n\r\nx\r\n",
        "FROM: Upper <up@example.com>\r\nsubject:\r\n\r\nx\r\n", kDateOnly};
    for (const auto& h : headers) ASSERT_TRUE(c.append("Headers", {}, std::nullopt, h));
    // UID 1 in "Seen" is stored with \Seen and UID 2 without it. The final flags test relies on
    // this split.
    const std::string_view seen[] = {"\\Seen"};
    ASSERT_TRUE(c.append("Seen", seen, std::nullopt, "Subject: already read\r\n\r\nx\r\n"));
    ASSERT_TRUE(c.append("Seen", {}, std::nullopt, fixture("mixed.eml")));
    ASSERT_TRUE(c.logout());
    // Stored as an mbox file keeps it: the "From " separator line stays in front of the header.
    test::dovecot().seed("alice", "Stray", fixture("mbox_from_line.eml"));
  }
};

// gtest takes ownership of the environment and runs its `SetUp` before any test.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// On failure it records the error and returns null JSON, so the later comparisons fail instead of
// parsing error text.
json run_ok(const std::string& command, const json& args, AppHandle* app = nullptr) {
  auto reply = test::run_browsing(command, args, app);
  EXPECT_TRUE(reply) << command << ": " << reply.error();
  return reply ? json::parse(*reply) : json();
}

// Returns the error text. If the command succeeded, it records a failure and returns "".
std::string run_error(const std::string& command, const json& args, AppHandle* app = nullptr) {
  auto reply = test::run_browsing(command, args, app);
  EXPECT_FALSE(reply) << command << " answered " << *reply;
  return reply ? std::string() : reply.error();
}

TEST(ImapBrowsing, FolderListHasCountsAndDelimiters) {
  json folders = run_ok("login_imap", alice());
  std::map<std::string, json> by_id;
  for (const auto& f : folders) by_id[f["id"]] = f;
  // Expected counts follow the seeding: 120 paged, 4 fixtures plus the hostile message in
  // "Details", 3 header messages, 2 in "Seen" and the one stray mbox message.
  const std::pair<const char*, int> expected[] = {{"INBOX", 0},   {"Paged", 120}, {"Empty", 0},
                                                  {"Details", 5}, {"Headers", 3}, {"Seen", 2},
                                                  {"Stray", 1}};
  EXPECT_EQ(folders.size(), std::size(expected));
  for (const auto& [name, count] : expected) {
    ASSERT_TRUE(by_id.count(name)) << name;
    EXPECT_EQ(by_id[name],
              json({{"id", name}, {"name", name}, {"count", count}, {"delimiter", "/"}}));
  }
  // No provider words in the server text: no virtual rows.
  for (const auto& f : folders) EXPECT_NE(f["id"].get<std::string>().rfind("virtual_", 0), 0u);

  // Over implicit TLS to the name in the certificate, the same list.
  test::dovecot().trust_test_ca(true);
  // The test CA is trusted and "localhost" is the name in the certificate. Implicit TLS on the
  // IMAPS port must then return the identical list.
  json tls = run_ok(
      "login_imap",
      alice({{"server", "localhost"}, {"port", test::dovecot().imaps_port}, {"useSsl", true}}));
  EXPECT_EQ(tls, folders);
}

TEST(ImapBrowsing, VirtualRowsFollowTheServerWords) {
  struct Case {
    const char* server;
    std::vector<std::string> ids;
  };
  // Rows depend on the exact lower-case host. Only the Office 365 host adds journals, and
  // upper-case or unknown hosts get none.
  const Case cases[] = {
      {"imap.gmail.com", {"virtual_calendar", "virtual_contacts", "virtual_tasks"}},
      {"imap.google.com", {"virtual_calendar", "virtual_contacts", "virtual_tasks"}},
      {"outlook.office365.com",
       {"virtual_calendar", "virtual_contacts", "virtual_tasks", "virtual_journals"}},
      {"imap.zoho.eu", {"virtual_calendar", "virtual_contacts"}},
      {"IMAP.GMAIL.COM", {}},
      {"OUTLOOK.OFFICE365.COM", {}},
      {"mail.example.com", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& row : imap_virtual_folder_rows(c.server)) {
      ids.push_back(row.id);
      EXPECT_EQ(row.count, 0u);
      EXPECT_FALSE(row.delimiter.has_value());
    }
    EXPECT_EQ(ids, c.ids) << c.server;
  }
}

TEST(ImapBrowsing, PagesAreNewestFirst) {
  struct Case {
    uint32_t offset, limit;
    int first, count;  // subject number of the first row, number of rows
  };
  // Offsets count back from the newest message. Rows start at subject 120 − offset, and there are
  // min(limit, 120 − offset) of them. For example, {100, 50} gives 20 down to 1, which is 20 rows,
  // and an offset of 120 or more or a limit of 0 gives none.
  const Case cases[] = {
      {0, 50, 120, 50}, {50, 50, 70, 50}, {100, 50, 20, 20}, {119, 50, 1, 1},
      {120, 50, 0, 0},  {500, 50, 0, 0},  {0, 0, 0, 0},      {10, 1, 110, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    json rows = run_ok("fetch_emails",
                       alice({{"folder", "Paged"}, {"offset", c.offset}, {"limit", c.limit}}));
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.count));
    for (int i = 0; i < c.count; ++i) {
      int n = c.first - i;
      EXPECT_EQ(rows[i]["subject"], "Message " + std::to_string(n));
      EXPECT_EQ(rows[i]["id"], std::to_string(n));  // UIDs 1..120 in append order
      EXPECT_EQ(rows[i]["from"], "sender" + std::to_string(n) + "@example.com");
      EXPECT_EQ(rows[i]["date"], "Mon, 1 Jan 2024 10:00:00 +0000");
    }
  }
  EXPECT_EQ(run_ok("fetch_emails", alice({{"folder", "Empty"}, {"offset", 0}, {"limit", 50}})),
            json::array());
  // Selecting an unknown folder passes the server's refusal through as "No Response: ...".
  EXPECT_EQ(run_error("fetch_emails", alice({{"folder", "No such"}, {"offset", 0}, {"limit", 5}}))
                .rfind("No Response: ", 0),
            0u);
}

TEST(ImapBrowsing, SummaryHeadersAreDecodedWithDefaults) {
  json rows = run_ok("fetch_emails", alice({{"folder", "Headers"}, {"offset", 0}, {"limit", 50}}));
  ASSERT_EQ(rows.size(), 3u);
  // Newest first: the Date-only message, the upper-case names, the encoded subject.
  EXPECT_EQ(rows[0], json({{"id", "3"},
                           {"from", "Unknown"},
                           {"subject", "(No Subject)"},
                           {"date", "Tue, 2 Jan 2024 09:00:00 +0000"},
                           {"size", std::to_string(kDateOnly.size()) + " B"}}));
  // Header names match without regard to case. An empty Subject stays "" and is not replaced with
  // the default.
  EXPECT_EQ(rows[1]["from"], "Upper <up@example.com>");
  EXPECT_EQ(rows[1]["subject"], "");
  // Blanks between adjacent encoded words are not part of the text.
  EXPECT_EQ(rows[2]["subject"],
            "Gr\xC3\xBC\xC3\x9F"
            "ecaf\xC3\xA9");
  // With no Date header, the date is "".
  EXPECT_EQ(rows[2]["date"], "");
}

TEST(ImapBrowsing, MessageDetails) {
  auto details = [](const char* uid) {
    return run_ok("fetch_email_details", alice({{"folder", "Details"}, {"uid", uid}}));
  };
  // UID 1 (alternative) has both an HTML and a text body and no attachments.
  EXPECT_EQ(details("1"), json({{"body_html", "<p>HTML body</p>"},
                                {"body_text", "Plain body"},
                                {"attachments", json::array()}}));
  json mixed = details("2");
  EXPECT_EQ(mixed["body_html"], nullptr);
  EXPECT_EQ(mixed["body_text"], "first text");
  ASSERT_EQ(mixed["attachments"].size(), 5u);
  // The size is the decoded length: "%PDF-1.4\n%%EOF\n" is 15 bytes.
  EXPECT_EQ(mixed["attachments"][2],
            json({{"filename", "report.pdf"}, {"mime_type", "application/pdf"}, {"size", 15}}));
  json nested = details("3");
  EXPECT_EQ(nested["body_text"], "inner plain");
  ASSERT_EQ(nested["attachments"].size(), 1u);
  EXPECT_EQ(nested["attachments"][0]["mime_type"], "message/rfc822");
  // An attached message's size is its body as stored, with CRLF line ends.
  EXPECT_EQ(nested["attachments"][0]["size"],
            crlf("Subject: forwarded\nContent-Type: text/plain\n\nforwarded body").size());
  json charsets = details("4");
  // Text in other charsets comes back as UTF-8.
  EXPECT_EQ(charsets["body_text"], "caf\xC3\xA9 cr\xC3\xA8me");
  EXPECT_EQ(charsets["attachments"][1]["filename"],
            "\xC3\xBC"
            "ber.jpg");

  // An empty UID and an absent UID both report "Message not found".
  for (const char* uid : {"", "999"})
    EXPECT_EQ(run_error("fetch_email_details", alice({{"folder", "Details"}, {"uid", uid}})),
              "Message not found");
}

TEST(ImapBrowsing, AMessageWithALineBeforeItsHeaderShows) {
  std::string stored;
  // `doveadm` shows that the stored text still starts with the mbox separator line. The browsing
  // commands below must read past it.
  ASSERT_EQ(
      test::dovecot().doveadm({"fetch", "-u", "alice", "text", "mailbox", "Stray"}, "", stored), 0);
  ASSERT_NE(stored.find("From alice@example.com Mon Jan  1"), std::string::npos) << stored;

  json rows = run_ok("fetch_emails", alice({{"folder", "Stray"}, {"offset", 0}, {"limit", 50}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["subject"], "Kept from an mbox file");
  EXPECT_EQ(rows[0]["from"], "Alice <alice@example.com>");
  EXPECT_EQ(rows[0]["date"], "Mon, 1 Jan 2024 10:00:00 +0000");

  const std::string uid = rows[0]["id"];
  EXPECT_EQ(
      run_ok("fetch_email_details", alice({{"folder", "Stray"}, {"uid", uid}})),
      json({{"body_html", nullptr},
            {"body_text", "The text after the separator line."},
            {"attachments",
             {{{"filename", "minutes.pdf"}, {"mime_type", "application/pdf"}, {"size", 9}}}}}));
  // 9 is the length of "%PDF-1.4\n", and the preview is its base64.
  EXPECT_EQ(run_ok("get_attachment_preview",
                   alice({{"folder", "Stray"}, {"uid", uid}, {"filename", "minutes.pdf"}})),
            base64::encode("%PDF-1.4\n"));
}

TEST(ImapBrowsing, AttachmentPreviewAndDownload) {
  auto args = [](const char* uid, const char* name) {
    return alice({{"folder", "Details"}, {"uid", uid}, {"filename", name}});
  };
  EXPECT_EQ(run_ok("get_attachment_preview", args("2", "report.pdf")),
            base64::encode("%PDF-1.4\n%%EOF\n"));
  // The same preview as a literal, so the check does not rest only on `base64::encode`.
  EXPECT_EQ(run_ok("get_attachment_preview", args("2", "report.pdf")), "JVBERi0xLjQKJSVFT0YK");
  EXPECT_EQ(run_ok("get_attachment_preview", args("2", "other.zip")), "UEs=");  // 2 bytes: one "="
  // A part that yields no bytes previews as "" and counts as success, not as an error.
  EXPECT_EQ(run_ok("get_attachment_preview", args("2", "broken.bin")), "");
  EXPECT_EQ(run_error("get_attachment_preview", args("2", "unnamed_attachment")),
            "Attachment not found: unnamed_attachment");
  EXPECT_EQ(run_error("get_attachment_preview", args("2", "REPORT.PDF")),
            "Attachment not found: REPORT.PDF");

  test::RecordingApp app;
  fs::path dir = fs::temp_directory_path() / ("qo-imap-dl-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // Without a downloads directory on the app, the download fails with "unknown path".
  EXPECT_EQ(run_error("download_attachment", args("2", "report.pdf"), &app), "unknown path");

  app.downloads = dir / "Downloads";
  // The name is cut to its last component and saved under Downloads. A second save of the same
  // name inserts " (1)" before the extension.
  json first = run_ok("download_attachment", args("5", kHostileName), &app);
  EXPECT_EQ(first, (dir / "Downloads" / "escape.txt").string());
  json second = run_ok("download_attachment", args("5", kHostileName), &app);
  EXPECT_EQ(second, (dir / "Downloads" / "escape (1).txt").string());
  std::ifstream in(dir / "Downloads" / "escape.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "escaped?");
  // Nothing is written above the Downloads directory.
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escape.txt"));
  // The name as listed finds the part; the file it is saved as reads as what it is.
  EXPECT_EQ(run_ok("download_attachment", args("5", kSpoofName), &app),
            (dir / "Downloads" / "invoicefdp.exe").string());
  std::ifstream spoof(dir / "Downloads" / "invoicefdp.exe", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(spoof), {}), "spoof");
  fs::remove_all(dir);
}

// Runs last in this file: every earlier test browsed these folders.
TEST(ImapBrowsing, ZzBrowsingLeavesFlagsUnchanged) {
  // Runs each browsing command once more on "Seen", including the details and preview of unflagged
  // UID 2.
  json args = alice({{"folder", "Seen"}, {"offset", 0}, {"limit", 50}});
  run_ok("fetch_emails", args);
  run_ok("fetch_email_details", alice({{"folder", "Seen"}, {"uid", "2"}}));
  run_ok("get_attachment_preview",
         alice({{"folder", "Seen"}, {"uid", "2"}, {"filename", "notes.txt"}}));

  // EXAMINE opens each box read-only, and FETCH of (UID FLAGS) reads no body. So the check itself
  // cannot set \Seen.
  ImapClient c = logged_in();
  for (const char* box : {"Paged", "Details", "Headers", "Seen"}) {
    ASSERT_TRUE(c.examine(box));
    auto fetched = c.fetch("1:*", "(UID FLAGS)");
    ASSERT_TRUE(fetched) << fetched.error();
    for (const auto& f : *fetched) {
      ASSERT_TRUE(f.flags.has_value());
      bool seen = std::find(f.flags->begin(), f.flags->end(), "\\Seen") != f.flags->end();
      // Only UID 1 of "Seen" was appended with \Seen. Any other \Seen means browsing marked a
      // message read.
      bool seeded_seen = std::string(box) == "Seen" && f.uid == 1u;
      EXPECT_EQ(seen, seeded_seen) << box << " uid " << f.uid.value_or(0);
    }
  }
  ASSERT_TRUE(c.logout());
}

// Last: Dovecot slows down logins from an address after a failed one.
TEST(ImapBrowsing, ZzWrongPasswordFailsTheLogin) {
  // The server's refusal is prefixed with "Login failed: ".
  EXPECT_EQ(run_error("login_imap", alice({{"pass", "wrong"}})),
            "Login failed: No Response: Authentication failed.");
}

}  // namespace
}  // namespace qo
