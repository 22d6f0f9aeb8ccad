// The converter's parts where a table shows the rule best: path parts, CSV cells, mboxrd quoting,
// HTML cleaning, bounded input lines; and an .ics export read back with libical.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "converter_session.h"
#include "csv_format.h"
#include "html_render.h"
#include "mbox_format.h"
#include "path_naming.h"
#include "records/base64.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

namespace fs = std::filesystem;

TEST(SanitizePart, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"..", "__"},
      {".", "_"},
      {".hidden", "_hidden"},
      {"../x", "___x"},
      {"", "_"},
      {"a/b\\c", "a_b_c"},
      {std::string("n\0l", 3), "n_l"},
      {"tab\there\x7f", "tab_here_"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"a.b.", "a.b."},                // only leading dots change
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_part(c.in), c.out) << c.in;
}

TEST(SanitizePart, LongTextsAreCutAtACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";  // 400 bytes
  std::string part = sanitize_part(accents, 255);
  EXPECT_EQ(part.size(), 254u);
  EXPECT_TRUE(utf8::is_valid(part));
  EXPECT_EQ(sanitize_part(accents, 255), part);  // the same text, the same name
  EXPECT_EQ(sanitize_part(std::string(300, 'x')).size(), kMaxNameBytes - kNameReserve);
}

TEST(FolderParts, SplitAtSlashes) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(folder_parts("INBOX/Sub"), (Parts{"INBOX", "Sub"}));
  EXPECT_EQ(folder_parts("../../x"), (Parts{"__", "__", "x"}));
  EXPECT_EQ(folder_parts("/a//b/"), (Parts{"a", "b"}));
  EXPECT_EQ(folder_parts("/"), (Parts{"_"}));
}

TEST(MessageBaseName, ALongSubjectKeepsTheDate) {
  NameFacts facts{std::string(400, 's'), std::string(100, 'f'), "2024-03-05"};
  for (auto c : {NamingConvention::SubjectDate, NamingConvention::FromSubjectDate}) {
    std::string name = message_base_name(c, facts);
    EXPECT_LE(name.size(), kMaxNameBytes - kNameReserve);
    EXPECT_TRUE(name.ends_with("_2024-03-05")) << name;
  }
  EXPECT_TRUE(message_base_name(NamingConvention::DateSubject, facts).starts_with("2024-03-05_"));
}

TEST(CsvCell, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=1+2", "'=1+2"},
      {"+49 30", "'+49 30"},
      {"-x", "'-x"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
  EXPECT_EQ(csv_row({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

TEST(MboxrdQuote, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"From x\n", ">From x\n"},
      {"a\nFrom b\r\n>From c\n>>From d\n", "a\n>From b\r\n>>From c\n>>>From d\n"},
      {" From x\nFrom\nFromage\n>From", " From x\nFrom\nFromage\n>From"},
      {"From ", ">From "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mboxrd_quote(c.in), c.out) << c.in;
}

TEST(CleanHtml, RemovesWhatRunsOrLoads) {
  struct Case {
    std::string html;
    std::string kept;  // must appear in the cleaned body
    std::string gone;  // must not appear in styles or body
  };
  const std::vector<Case> cases = {
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>", "alert"},
      {"<p onclick=\"x()\" ONMOUSEOVER=y() class=k>t</p>", "<p class=\"k\">t</p>", "x()"},
      {"<img src=\"https://t.example/p.gif\" alt=a>", "<img alt=\"a\">", "t.example"},
      {"<img src=\" //t.example/p.gif\">", "<img>", "t.example"},
      {"<img src=\"cid:logo\">", "<img src=\"cid:logo\">", "zzz"},
      {"<a href=\"java\tscript:go()\">x</a>", "<a>x</a>", "go()"},
      {"<a href=\"https://example.org/\">x</a>", "<a href=\"https://example.org/\">x</a>", "zzz"},
      {"<div style=\"background:URL(http://t.example/b)\">s</div>", "<div>s</div>", "t.example"},
      {"<iframe src=\"https://f.example\"></iframe><p>after</p>", "<p>after</p>", "f.example"},
      {"<head><link rel=stylesheet href=https://c.example/x.css><meta http-equiv=refresh "
       "content=\"0;url=https://r.example\"></head><p>x</p>",
       "<p>x</p>", ".example"},
      {"<style>@import 'https://c.example/x.css';</style><p>x</p>", "<p>x</p>", "c.example"},
      {"<svg><script>alert(2)</script></svg><p>x</p>", "<p>x</p>", "alert"},
      {"<!-- comment --><p>1 &lt; 2 &amp; \"q\"</p>", "<p>1 &lt; 2 &amp; &quot;q&quot;</p>",
       "comment"},
      {"<form action=\"https://s.example/\"><input formaction=https://s.example></form>",
       "<form><input></form>", "s.example"},
  };
  for (const auto& c : cases) {
    CleanHtml clean = clean_html(c.html);
    std::string all = clean.styles + clean.body;
    EXPECT_NE(clean.body.find(c.kept), std::string::npos) << c.html << " => " << clean.body;
    EXPECT_EQ(all.find(c.gone), std::string::npos) << c.html << " => " << all;
  }
  EXPECT_EQ(clean_html("<style>p{color:red}</style><p>x</p>").styles,
            "<style>p{color:red}</style>");
}

TEST(CleanHtml, DeepNesting) {
  auto nested = [](int depth) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<span>";
    return html + "deep<script>x()</script>";
  };
  // Deeper than the walk goes: the innermost content is left out.
  EXPECT_EQ(clean_html(nested(500)).body.find("deep"), std::string::npos);
  // Deeper than the parser is given: the source is shown as escaped text, nothing is parsed.
  CleanHtml shown = clean_html(nested(20000));
  EXPECT_TRUE(shown.body.starts_with("<pre>&lt;span&gt;&lt;span&gt;")) << shown.body.substr(0, 40);
  EXPECT_EQ(shown.body.find("<span"), std::string::npos);
  EXPECT_EQ(shown.body.find("<script"), std::string::npos);
  // Elements the parser closes by itself do not count as nesting.
  std::string paragraphs;
  for (int i = 0; i < 5000; ++i) paragraphs += "<p>x<li>y";
  EXPECT_NE(clean_html(paragraphs).body.find("<p>x</p>"), std::string::npos);
}

TEST(HtmlToText, Table) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"a<br>b", "a\nb"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"<p>  lots   of\n space </p>", "lots of space"},
      {"<style>p{}</style><script>s()</script><p>t</p>", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// A pipe that holds `text` and then ends.
int pipe_with(const std::string& text) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  return fds[0];
}

TEST(LineReader, BoundsEveryLine) {
  int fd = pipe_with("short\r\n" + std::string(40, 'x') + "\nexact-10!!\n\nlast");
  LineReader reader(fd, 10);
  std::string line;
  using K = LineReader::Kind;
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(reader.next(line), K::TooLong);
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "exact-10!!");
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.next(line), K::End);
  close(fd);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string convert_line(const std::string& folder, const std::string& message) {
  return "{\"action\":\"convert\",\"emlBase64\":\"" + base64::encode(message) + "\",\"folder\":\"" +
         folder + "\"}\n";
}

// Runs the converter over `input`; returns its status lines.
std::vector<std::string> run_over(const std::string& input, size_t max_line = kMaxLineBytes) {
  std::FILE* out = std::tmpfile();
  StatusWriter status(out);
  int fd = pipe_with(input);
  EXPECT_EQ(run_converter(fd, status, max_line), 0);
  close(fd);
  std::rewind(out);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
  std::fclose(out);
  return lines;
}

class ConverterRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("converter-parts-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string init(const std::string& format) const {
    return "{\"action\":\"init\",\"format\":\"" + format + "\",\"outputPath\":\"" + dir_.string() +
           "\"}\n";
  }
  fs::path dir_;
};

TEST_F(ConverterRunTest, OverlongLineIsAnsweredAndTheNextOneRead) {
  std::string fixtures = QO_CONVERTER_FIXTURES;
  std::string message = read_file(fixtures + "/messages/plain.eml");
  std::string convert = convert_line("INBOX", message);
  std::vector<std::string> status = run_over(
      init("mbox") + std::string(convert.size() + 1, 'x') + "\n" + convert, convert.size());
  EXPECT_EQ(status, (std::vector<std::string>{
                        "{\"status\":\"ready\"}\n",
                        "{\"status\":\"error\",\"message\":\"Input line longer than " +
                            std::to_string(convert.size()) + " bytes skipped\"}\n"}));
  EXPECT_TRUE(fs::exists(dir_ / "INBOX.mbox"));
}

TEST_F(ConverterRunTest, LineNestedPastTheDepthLimitIsRefusedBeforeItIsRead) {
  const size_t depth = 1000;  // past the limit, and small enough for the pipe
  std::string deep = "{\"action\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  std::vector<std::string> status = run_over(deep + init("mbox"));
  EXPECT_EQ(status, (std::vector<std::string>{
                        "{\"status\":\"ready\"}\n",
                        "{\"status\":\"error\",\"message\":\"Invalid input line: not a JSON "
                        "object\"}\n"}));
}

int count_components(icalcomponent* cal, icalcomponent_kind kind) {
  int n = 0;
  for (icalcomponent* c = icalcomponent_get_first_component(cal, kind); c;
       c = icalcomponent_get_next_component(cal, kind))
    ++n;
  return n;
}

TEST_F(ConverterRunTest, IcsReadsBackWithLibical) {
  std::string fixtures = QO_CONVERTER_FIXTURES;
  std::string invitation = read_file(fixtures + "/messages/invitation.eml");
  std::string item = read_file(fixtures + "/messages/item_event.eml");
  std::string bare_event =  // a calendar item as the export over IMAP hands it over
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Exported Event\r\nEND:VEVENT\r\n"
      "END:VCALENDAR";
  std::string input = init("ics") + convert_line("Calendar", invitation) +
                      convert_line("Calendar", item) + convert_line("Calendar", invitation) +
                      convert_line("virtual_calendar", bare_event) +
                      convert_line("Calendar", read_file(fixtures + "/messages/plain.eml")) +
                      "{\"action\": \"done\"}\n";
  std::vector<std::string> status = run_over(input);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1],
            "{\"status\":\"warning\",\"message\":\"1 message(s) held no events or tasks and were "
            "left out\"}\n");

  std::string text = read_file(dir_ / "Calendar.ics");
  icalcomponent* cal = icalparser_parse_string(text.c_str());
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(icalcomponent_isa(cal), ICAL_VCALENDAR_COMPONENT);
  EXPECT_EQ(count_components(cal, ICAL_VEVENT_COMPONENT), 3);
  EXPECT_EQ(count_components(cal, ICAL_VTODO_COMPONENT), 2);
  EXPECT_EQ(count_components(cal, ICAL_VTIMEZONE_COMPONENT), 1);  // once per file
  icalrestriction_check(cal);  // marks what iCalendar requires and is missing
  EXPECT_EQ(icalcomponent_count_errors(cal), 0) << text;
  std::vector<std::string> summaries;
  for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
    summaries.emplace_back(icalcomponent_get_summary(c));
  EXPECT_EQ(summaries, (std::vector<std::string>{"Planning", "Exported Item", "Planning"}));
  icalcomponent* item_event = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
  item_event = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT);
  EXPECT_STREQ(icalcomponent_get_location(item_event), "Room 4");
  EXPECT_STREQ(icaltime_as_ical_string(icalcomponent_get_dtstart(item_event)), "20240402T100000");
  icalcomponent_free(cal);

  icalcomponent* bare = icalparser_parse_string(read_file(dir_ / "virtual_calendar.ics").c_str());
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(count_components(bare, ICAL_VEVENT_COMPONENT), 1);
  icalcomponent_free(bare);
}

}  // namespace
}  // namespace qo::converter
