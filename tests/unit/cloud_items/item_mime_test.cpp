// Items as messages: the fixed message form byte for byte, and the iCalendar / vCard / note
// attachments with their escaping and folding.
#include "cloud_items/item_mime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "records/base64.h"

namespace qo {
namespace {

// Splits on CRLF only, so a bare LF stays inside its line; text ending in CRLF gives a final empty
// element, and text with no CRLF gives one element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

TEST(VirtualItemToMime, ExactForm) {
  const std::string m =
      virtual_item_to_mime("Contact Info", "hello", "contact.vcf", "virtual_contacts");
  // The message ends with the closing boundary and no line end after it; the text part names the
  // subject, and the attachment is Base64 on one line.
  EXPECT_EQ(m,
            "Subject: Contact Info\r\n"
            "X-Quorvane-Virtual-Type: virtual_contacts\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"boundary_v1\"\r\n"
            "\r\n"
            "--boundary_v1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "This is an exported Contact Info item.\r\n"
            "\r\n"
            "--boundary_v1\r\n"
            "Content-Type: application/octet-stream; name=\"contact.vcf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"contact.vcf\"\r\n"
            "\r\n"
            "aGVsbG8=\r\n"
            "--boundary_v1--");
}

// The Base64 sizes follow ceil(n/3) × 4, so 93 gives 124 and 56 gives 76; only 56 leaves a
// remainder of 2 (56 mod 3), which gives the single "=" pad.
TEST(VirtualItemToMime, PlaceholdersAndBase64Lines) {
  struct Case {
    std::string folder, subject, file;
    size_t content_size, base64_size;
    bool one_pad;
  } cases[] = {
      {"virtual_calendar", "Calendar Appointment", "event.ics", 93, 124, false},
      {"virtual_contacts", "Contact Info", "contact.vcf", 56, 76, true},
      {"virtual_tasks", "Task Item", "task.ics", 90, 120, false},
      {"virtual_journals", "Journal Entry", "note.txt", 21, 28, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto p = virtual_item_placeholder(c.folder);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->subject, c.subject);
    EXPECT_EQ(p->file_name, c.file);
    EXPECT_EQ(p->content.size(), c.content_size);
    auto lines = lines_of(virtual_item_to_mime(p->subject, p->content, p->file_name, c.folder));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Subject: " + c.subject);
    EXPECT_EQ(lines[1], "X-Quorvane-Virtual-Type: " + c.folder);
    EXPECT_EQ(lines[8], "This is an exported " + c.subject + " item.");
    EXPECT_EQ(lines[15].size(), c.base64_size);
    EXPECT_EQ(lines[15].ends_with("=") && !lines[15].ends_with("=="), c.one_pad);
  }
  // Folder names are matched with case, and a mail folder has no placeholder.
  EXPECT_FALSE(virtual_item_placeholder("Virtual_calendar").has_value());
  EXPECT_FALSE(virtual_item_placeholder("virtual_mail").has_value());
  EXPECT_EQ(virtual_item_placeholder("virtual_journals")->content, "Journal Entry Content");
}

TEST(VirtualItemToMime, EdgeContents) {
  // Empty content: an empty Base64 line, so three line ends in a row after the disposition.
  std::string empty = virtual_item_to_mime("Exported Item", "", "item.txt", "virtual_tasks");
  EXPECT_NE(empty.find("filename=\"item.txt\"\r\n\r\n\r\n--boundary_v1--"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("--boundary_v1--"));

  // Every byte value, several thousand of them: one Base64 line, padding by length.
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i % 256);
  auto lines = lines_of(virtual_item_to_mime("S", bytes, "f", "t"));
  ASSERT_EQ(lines.size(), 17u);
  // 5000 bytes need (5000 + 2) / 3 = 1667 groups of 4, that is, 6668 characters on one line;
  // decoding them back checks that every byte value went through.
  EXPECT_EQ(lines[15].size(), (5000 + 2) / 3 * 4);
  EXPECT_EQ(base64::decode(lines[15]), bytes);
  // One, two and three input bytes give two, one and no "=" pads; the 0xff 0xfe pair checks the
  // '/' symbol of the alphabet.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}})
    EXPECT_EQ(lines_of(virtual_item_to_mime("S", in, "f", "t"))[15], out);
}

const auto kNow = std::chrono::system_clock::time_point(
    std::chrono::seconds(1700000000));  // 2023-11-14T22:13:20Z

TEST(VirtualItemAttachment, EventWithEscapingAndTimes) {
  // The fields are id, from, subject, date and size, as the checks below use them; the id and
  // subject have commas and semicolons, so the UID and SUMMARY must be escaped.
  EmailSummary row{"ev,1", "Org", "Team; sync, weekly", "2024-01-15T09:00:00Z", "0 B"};
  auto ics = virtual_item_attachment(
      "virtual_calendar", row,
      R"({"description":"Line 1\r\nLine 2\\ end","end":"2024-01-15T10:30:00+01:00","location":"Room 4, floor 2","start":"2024-01-15T09:00:00.0000000"})",
      kNow);
  ASSERT_TRUE(ics.ok()) << ics.error();
  // The end 10:30+01:00 becomes 09:30Z; in the description, CR LF becomes a single literal \n and
  // the backslash is doubled.
  EXPECT_EQ(*ics,
            "BEGIN:VCALENDAR\r\n"
            "VERSION:2.0\r\n"
            "PRODID:-//Quorvane//Ostrevan//EN\r\n"
            "BEGIN:VEVENT\r\n"
            "UID:ev\\,1\r\n"
            "DTSTAMP:20231114T221320Z\r\n"
            "DTSTART:20240115T090000Z\r\n"  // a Graph time without offset is UTC
            "DTEND:20240115T093000Z\r\n"
            "SUMMARY:Team\\; sync\\, weekly\r\n"
            "LOCATION:Room 4\\, floor 2\r\n"
            "DESCRIPTION:Line 1\\nLine 2\\\\ end\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(VirtualItemAttachment, TimeForms) {
  struct Case {
    std::string start;  // as the provider gives it
    std::string line;   // "" = no DTSTART line
  } cases[] = {
      {"2024-02-29", "DTSTART;VALUE=DATE:20240229"},
      {"2024-01-15T09:00:00Z", "DTSTART:20240115T090000Z"},
      {"2024-01-15T09:00:00.123Z", "DTSTART:20240115T090000Z"},
      {"2024-01-01T00:30:00+02:00", "DTSTART:20231231T223000Z"},
      {"2024-12-31T23:00:00-0200", "DTSTART:20250101T010000Z"},
      {"20240115T090000Z", "DTSTART:20240115T090000Z"},
      {"20240115T090000+0530", "DTSTART:20240115T033000Z"},
      {"2024-01-15T09:00:00", "DTSTART:20240115T090000Z"},
      {"2024-01-15T09:00:00.0000000", "DTSTART:20240115T090000Z"},
      {"tomorrow", ""},
      {"2024-01-15T9:00", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // The details have no "start", so the row's date (the fourth field) is what is parsed; forms
    // that do not parse leave out DTSTART and still succeed.
    EmailSummary row{"id", "Zoho Calendar", "No Title", c.start, "Unknown"};
    // Zoho calendar details carry no start: the row's date stands in.
    auto ics = virtual_item_attachment(
        "virtual_calendar", row,
        R"({"description":"Exported Zoho Calendar Event","event_id":"id"})", kNow);
    ASSERT_TRUE(ics.ok());
    auto lines = lines_of(*ics);
    EXPECT_EQ(lines[6].rfind("DTSTART", 0) == 0 ? lines[6] : "", c.line);
  }
}

TEST(VirtualItemAttachment, TaskDueAtMidnightIsADate) {
  struct Case {
    const char* due;   // as the provider gives it
    const char* line;  // "" = no DUE line
  };
  const Case cases[] = {
      // Google Tasks: the date at midnight UTC.
      {"2024-04-15T00:00:00.000Z", "DUE;VALUE=DATE:20240415"},
      // Microsoft To Do: midnight of the task's zone, without an offset.
      {"2024-04-15T00:00:00.0000000", "DUE;VALUE=DATE:20240415"},
      // Midnight anywhere is that day, not the day the offset would move it to.
      {"2024-04-15T00:00:00+02:00", "DUE;VALUE=DATE:20240415"},
      {"2024-04-15T00:00:00-0500", "DUE;VALUE=DATE:20240415"},
      {"20240415T000000Z", "DUE;VALUE=DATE:20240415"},
      {"2024-04-15", "DUE;VALUE=DATE:20240415"},
      // A time of day stays a time.
      {"2024-04-15T00:00:00.5Z", "DUE:20240415T000000Z"},
      {"2024-04-15T00:00:01Z", "DUE:20240415T000001Z"},
      {"2024-04-15T04:00:00.0000000", "DUE:20240415T040000Z"},
      {"2024-04-15T23:30:00-01:00", "DUE:20240416T003000Z"},
      {"2024-04-15T00:00:00+2", ""},
      {"T00:00:00Z", ""},
  };
  // The row's date is empty, so only the details' "due" can give a DUE line.
  EmailSummary row{"t1", "Google Tasks", "Task", "", "0 B"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due);
    auto t =
        virtual_item_attachment("virtual_tasks", row, nlohmann::json{{"due", c.due}}.dump(), kNow);
    ASSERT_TRUE(t.ok());
    std::string due;
    for (const auto& l : lines_of(*t))
      if (l.rfind("DUE", 0) == 0) due = l;
    EXPECT_EQ(due, c.line);
  }
}

TEST(VirtualItemAttachment, FoldsLongLinesWithoutSplittingCharacters) {
  std::string description;
  // 60 repeats make 360 bytes, far over the 75-byte line limit, and every 'é' is a two-byte
  // sequence that a fold could split.
  for (int i = 0; i < 60; ++i) description += "\xc3\xa9t\xc3\xa9 ";  // "été " 6 bytes
  EmailSummary row{"id", "", "S", "", "0 B"};
  nlohmann::json details = {{"description", description}, {"start", "2024-01-01"}};
  auto ics = virtual_item_attachment("virtual_calendar", row, details.dump(), kNow);
  ASSERT_TRUE(ics.ok());
  ASSERT_TRUE(ics->ends_with("\r\n"));
  // The trailing CRLF is cut first so that lines_of gives no empty last element, which would fail
  // the non-empty check.
  auto lines = lines_of(ics->substr(0, ics->size() - 2));
  std::string unfolded;
  bool in_description = false;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 75u) << line;
    EXPECT_FALSE(line.empty());
    if (line.rfind("DESCRIPTION:", 0) == 0) {
      in_description = true;
      unfolded = line;
    } else if (in_description && line[0] == ' ') {
      // A continuation never starts inside a UTF-8 sequence.
      EXPECT_NE(static_cast<unsigned char>(line[1]) & 0xc0, 0x80);
      unfolded += line.substr(1);
    } else {
      in_description = false;
    }
  }
  // Removing the single leading space of each continuation must give back the description byte for
  // byte, which shows that folding added nothing else.
  EXPECT_EQ(unfolded, "DESCRIPTION:" + description);
}

TEST(VirtualItemAttachment, TaskContactAndNote) {
  EmailSummary task_row{"t1", "Google Tasks", "(No Title)", "", "0 B"};
  auto todo = virtual_item_attachment(
      "virtual_tasks", task_row,
      R"({"content":"buy milk\nand bread","due":"2024-03-01T00:00:00.000Z","status":"needsAction","title":"Shopping"})",
      kNow);
  ASSERT_TRUE(todo.ok());
  // The details' title wins over the row's subject; the lines follow in the order SUMMARY,
  // DESCRIPTION, DUE, STATUS, and the midnight UTC due date becomes a DATE value.
  EXPECT_EQ(*todo,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Ostrevan//EN\r\n"
            "BEGIN:VTODO\r\nUID:t1\r\nDTSTAMP:20231114T221320Z\r\nSUMMARY:Shopping\r\n"
            "DESCRIPTION:buy milk\\nand bread\r\nDUE;VALUE=DATE:20240301\r\nSTATUS:NEEDS-ACTION\r\n"
            "END:VTODO\r\nEND:VCALENDAR\r\n");
  struct Status {
    std::string in, line;
  } statuses[] = {{"completed", "STATUS:COMPLETED"},
                  {"inProgress", "STATUS:IN-PROCESS"},
                  {"notStarted", "STATUS:NEEDS-ACTION"},
                  {"odd", ""}};
  // The three known statuses map to iCalendar values; an unknown one gives no STATUS line at all.
  for (const auto& s : statuses) {
    auto t = virtual_item_attachment("virtual_tasks", task_row,
                                     nlohmann::json{{"status", s.in}}.dump(), kNow);
    ASSERT_TRUE(t.ok());
    // Without a title the row's subject stands in; without a due date there is no DUE line.
    EXPECT_NE(t->find("SUMMARY:(No Title)\r\n"), std::string::npos);
    EXPECT_EQ(t->find("DUE"), std::string::npos);
    EXPECT_EQ(t->find("STATUS:") != std::string::npos, !s.line.empty());
    if (!s.line.empty()) {
      EXPECT_NE(t->find(s.line + "\r\n"), std::string::npos);
    }
  }

  EmailSummary contact_row{"c1", "ann@example.com", "Ann, \"The\" Boss", "", "0 B"};
  auto vcf = virtual_item_attachment(
      "virtual_contacts", contact_row,
      R"({"company":"ACME; Inc.","jobTitle":"CEO","phone":"+1 555","website":""})", kNow);
  ASSERT_TRUE(vcf.ok());
  // FN is the row's subject with the comma escaped and the quotes left alone; the "Last, First"
  // form puts "Ann" as the family name; EMAIL comes from the row's from field, and the empty
  // website gives no URL line.
  EXPECT_EQ(*vcf,
            "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\\, \"The\" Boss\r\nN:Ann;\"The\" Boss;;;\r\n"
            "EMAIL:ann@example.com\r\n"
            "TEL:+1 555\r\nORG:ACME\\; Inc.\r\nTITLE:CEO\r\nEND:VCARD\r\n");
  // A web address is a URI: its commas and semicolons stay as they are.
  vcf = virtual_item_attachment("virtual_contacts", contact_row,
                                R"({"website":"https://maps.example/?q=1,2;z=3\\x\r\n"})", kNow);
  ASSERT_TRUE(vcf.ok());
  EXPECT_NE(vcf->find("\r\nURL:https://maps.example/?q=1,2;z=3\\x\r\nEND:VCARD"), std::string::npos)
      << *vcf;
  // A from field of "No Email" gives no EMAIL line, and empty details leave only FN and N.
  contact_row.from = "No Email";
  vcf = virtual_item_attachment("virtual_contacts", contact_row, "{}", kNow);
  ASSERT_TRUE(vcf.ok());
  EXPECT_EQ(*vcf,
            "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\\, \"The\" Boss\r\nN:Ann;\"The\" Boss;;;\r\n"
            "END:VCARD\r\n");

  // Here the details are a JSON string of HTML, not an object; the head and title are dropped,
  // &amp; is decoded, <br> becomes a line break, and no line end is left at the end.
  auto note = virtual_item_attachment(
      "virtual_journals", task_row,
      R"("<html><head><title>Plan</title></head><body><p class=\"x\">Hi &amp; bye\n</p>)"
      R"(<div>next<br>line</div></body></html>")",
      kNow);
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note, "Hi & bye\n\nnext\nline");

  // An unknown folder and details that are not JSON both give an error result.
  EXPECT_FALSE(virtual_item_attachment("virtual_mail", task_row, "{}", kNow).ok());
  EXPECT_FALSE(virtual_item_attachment("virtual_tasks", task_row, "{not json", kNow).ok());
}

// A contact's structured name, which vCard readers require, comes from its display name.
TEST(VirtualItemAttachment, ContactNameFromTheDisplayName) {
  struct Case {
    std::string display_name, line;
  } cases[] = {
      {"Ann Lee", "N:Lee;Ann;;;"},
      {"  Mary Ann   Lee ", "N:Lee;Mary Ann;;;"},
      {"Lee, Ann", "N:Lee;Ann;;;"},
      {"Cher", "N:;Cher;;;"},
      {"", "N:;;;;"},
      {"Ann; Lee\\Jr", "N:Lee\\\\Jr;Ann\\;;;;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_name);
    EmailSummary row{"c1", "No Email", c.display_name, "", "0 B"};
    auto vcf = virtual_item_attachment("virtual_contacts", row, "{}", kNow);
    ASSERT_TRUE(vcf.ok());
    std::vector<std::string> n_lines;
    for (const auto& l : lines_of(*vcf))
      if (l.rfind("N:", 0) == 0) n_lines.push_back(l);
    // Exactly one N line is expected; runs of spaces collapse, the last word is the family name, a
    // single word is the given name, and ';' and '\' are escaped inside each part.
    EXPECT_EQ(n_lines, std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace qo
