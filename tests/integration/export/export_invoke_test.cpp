// run_export end to end: the headless driver, the real dispatcher and the real converter beside
// it, writing the private Dovecot's mail into files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>

#include "dovecot_fixture.h"
#include "export_test_support.h"
#include "run_invoke.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

class ExportInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::Dovecot& dovecot = test::dovecot();
    dovecot.remove_all_mail("alice");
    messages_ = {test::sample_message("one", "<1@x>", "caf\xC3\xA9\r\n"),
                 test::sample_message("two", "", "line\r\n.\r\nFrom the start\r\n"),
                 test::sample_message("three")};
    dovecot.seed("alice", "INBOX", messages_[0]);
    dovecot.seed("alice", "INBOX", messages_[1]);
    dovecot.seed("alice", "Lists/dev", messages_[2]);
  }

  // Runs run_export into `out` (the filters changed by `filter_changes`, the arguments by
  // `arg_changes`) and answers what quorvane-invoke printed and its exit code.
  test::ProgramRun invoke_export(const std::string& format, const fs::path& out,
                                 const nlohmann::json& filter_changes = nlohmann::json::object(),
                                 const nlohmann::json& arg_changes = nlohmann::json::object()) {
    nlohmann::json filters = test::plain_filters_json();
    filters.update(filter_changes);
    nlohmann::json args = test::alice_export_args(test::dovecot().account("alice"), format,
                                                  out.string(), std::move(filters));
    args["filters"]["sourceUser"] = "alice";
    args["filters"]["targetPath"] = out.string();
    args.update(arg_changes);
    return test::run_program(QO_INVOKE, {"run_export", args.dump()},
                             {{"XDG_DATA_HOME", (root_.path() / "data").string()}});
  }

  // The same for a run that must succeed: what quorvane-invoke printed.
  std::string export_to(const std::string& format, const fs::path& out,
                        const nlohmann::json& filter_changes = nlohmann::json::object()) {
    test::ProgramRun run = invoke_export(format, out, filter_changes);
    EXPECT_EQ(run.code, 0) << run.out;
    return run.out;
  }

  // The files below `dir` (relative paths), once the converter has renamed every one into place.
  static std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file()) found.insert(fs::relative(it->path(), dir).string());
    return found;
  }

  test::TempDir root_;
  std::vector<std::string> messages_;
};

TEST_F(ExportInvoke, EmlFilesHoldTheSourceMessagesByteForByte) {
  const fs::path out = root_.path() / "out";
  std::string printed = export_to("eml", out);
  EXPECT_NE(printed.find(R"(EVENT migration-progress {"current":3,"total":3,"folder":"Lists/dev")"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.substr(printed.size() - 8), "OK null\n") << printed;

  // The converter finishes on its own after the command answered.
  auto eml_files = [&] {
    std::vector<std::string> found;
    for (const std::string& name : files_under(out))
      if (fs::path(name).extension() == ".eml") found.push_back(test::read_file(out / name));
    std::sort(found.begin(), found.end());
    return found;
  };
  std::sort(messages_.begin(), messages_.end());
  EXPECT_TRUE(test::eventually([&] { return eml_files() == messages_; }));
  EXPECT_EQ(eml_files(), messages_);
}

// Messages of one mbox file: the "From " lines that start them (a body line beginning "From " is
// written quoted, ">From ").
size_t mbox_count(const std::string& text) {
  size_t n = text.rfind("From ", 0) == 0 ? 1 : 0;
  for (size_t at = text.find("\nFrom "); at != std::string::npos; at = text.find("\nFrom ", at + 1))
    ++n;
  return n;
}

TEST_F(ExportInvoke, MboxJsonAndThunderbirdFilesHoldEveryMessage) {
  struct Case {
    std::string format;
    std::string under;  // the output path below the test folder
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"mbox", "out", {"INBOX.mbox", "Lists/dev.mbox"}},
      {"thunderbird",
       "profile/Mail/Local Folders",
       {"Migration_Export", "Migration_Export.sbd/INBOX", "Migration_Export.sbd/Lists",
        "Migration_Export.sbd/Lists.sbd/dev"}},
  };
  for (const Case& c : cases) {
    const fs::path out = root_.path() / c.under;
    fs::create_directories(out);
    std::string printed = export_to(c.format, out);
    EXPECT_EQ(printed.substr(printed.size() - 8), "OK null\n") << c.format << printed;
    EXPECT_TRUE(test::eventually([&] { return files_under(out) == c.files; })) << c.format;
    std::string inbox, dev;
    if (c.format == "mbox") {
      inbox = test::read_file(out / "INBOX.mbox");
      dev = test::read_file(out / "Lists/dev.mbox");
    } else {
      inbox = test::read_file(out / "Migration_Export.sbd/INBOX");
      dev = test::read_file(out / "Migration_Export.sbd/Lists.sbd/dev");
      EXPECT_EQ(fs::file_size(out / "Migration_Export"), 0u);
    }
    EXPECT_EQ(mbox_count(inbox), 2u) << c.format;
    EXPECT_NE(inbox.find("\n>From the start\r\n"), std::string::npos) << c.format;
    EXPECT_EQ(mbox_count(dev), 1u) << c.format;
    EXPECT_NE(dev.find("Subject: three"), std::string::npos) << c.format;
  }

  const fs::path out = root_.path() / "json";
  std::string printed = export_to("json", out);
  EXPECT_EQ(printed.substr(printed.size() - 8), "OK null\n") << printed;
  auto subjects = [&] {
    std::multiset<std::pair<std::string, std::string>> found;  // folder, subject
    for (const std::string& name : files_under(out)) {
      if (fs::path(name).extension() != ".json") return decltype(found){};
      auto doc = nlohmann::json::parse(test::read_file(out / name), nullptr, false);
      if (!doc.is_object()) return decltype(found){};
      found.emplace(doc.value("folder", ""), doc.value("subject", ""));
    }
    return found;
  };
  const std::multiset<std::pair<std::string, std::string>> expected = {
      {"INBOX", "one"}, {"INBOX", "two"}, {"Lists/dev", "three"}};
  EXPECT_TRUE(test::eventually([&] { return subjects() == expected; }));
}

// The payload of the last "migration-progress" event quorvane-invoke printed.
std::string last_progress(const std::string& printed) {
  const std::string mark = "EVENT migration-progress ";
  size_t at = printed.rfind(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return printed.substr(at, printed.find('\n', at) - at);
}

// When the run's last messages are left out, the total the last message's report gave no longer
// holds: the progress ends at the final count.
TEST_F(ExportInvoke, ProgressEndsAtTheFinalCountWhenTheLastMessagesAreLeftOut) {
  const std::string with_attachment =
      "From: a@example.com\r\nSubject: attached\r\nMessage-ID: <att@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "hi\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=a.bin\r\n\r\nAAAA\r\n--b--\r\n";
  struct Case {
    std::string filter;
    std::string last_message;  // of Lists/dev, the last folder, left out by the filter
  };
  const Case cases[] = {{"removeDuplicates", test::sample_message("again", "<1@x>")},
                        {"excludeAttachments", with_attachment}};
  for (const Case& c : cases) {
    test::dovecot().seed("alice", "Lists/dev", c.last_message);
    const fs::path out = root_.path() / c.filter;
    std::string printed = export_to("eml", out, {{c.filter, true}});
    EXPECT_EQ(last_progress(printed),
              R"({"current":3,"total":3,"folder":"Lists/dev","is_running":true,"kind":"export"})")
        << c.filter << printed;
    EXPECT_TRUE(test::eventually([&] { return files_under(out).size() == 3; })) << c.filter;
    SetUp();  // the mail as it was
  }
}

// Every source folder gets an output folder of its own, named as its user reads it: levels split
// at the server's delimiter ("/" or "."), names decoded from the server's modified UTF-7, and a
// level that cannot be a name as it is ("A\\B", "A/B" on a "." server) told apart from the
// folder it would otherwise meet ("A_B"). Read back by each format's own reader.
TEST(ExportFolderNames, EachSourceFolderIsOneOutputFolderNamedAsItReads) {
  struct Folder {
    std::string source;  // as doveadm takes it (UTF-8)
    std::string output;
  };
  struct Server {
    const test::Dovecot& dovecot;
    std::vector<Folder> folders;
  };
  const std::string entwuerfe = "Entw\xC3\xBCrfe";
  const std::string auberge = "\xD0\x9E\xD0\xB1\xD0\xB5\xD1\x80\xD0\xB6";
  const Server servers[] = {
      {test::dovecot(),
       {{"INBOX", "INBOX"},
        {"Lists/dev", "Lists/dev"},
        {"A.B", "A.B"},
        {"A_B", "A_B"},
        {"A\\B", "A_B ~edc09165"},
        {entwuerfe, entwuerfe},
        {auberge + "/" + entwuerfe, auberge + "/" + entwuerfe},
        {"R&D", "R&D"}}},
      {test::dovecot_with_separator('.'),
       {{"INBOX", "INBOX"},
        {"Lists.dev", "Lists/dev"},
        {"A.B", "A/B"},
        {"A_B", "A_B"},
        {"A/B", "A_B ~998d3ed8"},
        {entwuerfe + "." + auberge, entwuerfe + "/" + auberge}}},
  };
  for (const Server& server : servers) {
    server.dovecot.remove_all_mail("alice");
    nlohmann::json expected = nlohmann::json::object();
    for (size_t i = 0; i < server.folders.size(); ++i) {
      const std::string subject = "m" + std::to_string(i);
      server.dovecot.seed("alice", server.folders[i].source, test::sample_message(subject));
      expected[server.folders[i].output] = nlohmann::json::array({subject});
    }
    for (const std::string format : {"eml", "mbox", "pst", "thunderbird"}) {
      SCOPED_TRACE(format + " from " + server.folders[1].source);
      test::TempDir root;
      const fs::path out = root.path() / "out";
      nlohmann::json args = test::export_run_args(server.dovecot.account("alice"), {}, format,
                                                  out.string(), test::plain_filters_json());
      test::ProgramRun run =
          test::run_program(QO_INVOKE, {"run_export", args.dump()},
                            {{"XDG_DATA_HOME", (root.path() / "data").string()}});
      ASSERT_EQ(run.code, 0) << run.out;
      auto read_back = [&] {
        test::ProgramRun read =
            test::run_program("/usr/bin/python3", {QO_READ_FOLDER_TREE, format, out.string()});
        return nlohmann::json::parse(read.out, nullptr, false);
      };
      // The converter finishes on its own after the command answered.
      EXPECT_TRUE(test::eventually([&] { return read_back() == expected; }));
      EXPECT_EQ(read_back(), expected);
    }
  }
}

// The last line quorvane-invoke printed (its answer).
std::string answer_of(const std::string& printed) {
  size_t start = printed.rfind('\n', printed.size() >= 2 ? printed.size() - 2 : 0);
  return printed.substr(start == std::string::npos ? 0 : start + 1);
}

// "YYYY-MM-DD" of the local day `offset` days from today: the server dates the seeded messages
// by their arrival, in the zone it shares with this test.
std::string local_day(int offset) {
  std::time_t now = std::time(nullptr) + offset * 86400;
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A date range takes in its TO date's day, as the message preview shows it: the mail that arrived
// today is exported with TO set to today. A FROM date after the TO date is refused before
// anything is written, and the output folder the run would have made is not left behind.
TEST_F(ExportInvoke, ARangeTakesInItsToDayAndOneThatEndsBeforeItStartsIsRefused) {
  const fs::path through_today = root_.path() / "through-today";
  export_to("eml", through_today,
            {{"isDateFilterEnabled", true}, {"dateFrom", local_day(-2)}, {"dateTo", local_day(0)}});
  EXPECT_EQ(files_under(through_today).size(), 3u);

  const fs::path backwards = root_.path() / "backwards";
  test::ProgramRun run = invoke_export(
      "eml", backwards,
      {{"isDateFilterEnabled", true}, {"dateFrom", local_day(1)}, {"dateTo", local_day(0)}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(answer_of(run.out), fmt::format("ERR The FROM date {} is later than the TO date {}\n",
                                            local_day(1), local_day(0)));
  EXPECT_FALSE(fs::exists(backwards));
}

// A run that writes nothing leaves no output folder it made (a batch account whose sign-in
// fails, named after its address, or a path typed anew down to several levels); a folder that was
// there before, with the files of an earlier run in it or none, stays as it was.
TEST_F(ExportInvoke, ARunThatWritesNothingLeavesNoFolderItMade) {
  const fs::path out = root_.path() / "out";
  fs::create_directories(out / "kept@example.com");
  std::ofstream(out / "kept@example.com" / "earlier.eml") << "Subject: earlier\r\n\r\nhi\r\n";
  fs::create_directories(out / "empty@example.com");
  struct Case {
    fs::path output;       // the run's output path
    std::string account;   // its accountFolder, or none
    fs::path gone, stays;  // what must be gone after the run, and what must still be there
  };
  const Case cases[] = {
      {out, "alice@example.com", out / "alice@example.com", out},
      {out / "new" / "deeper", "", out / "new", out},
      {out, "kept@example.com", {}, out / "kept@example.com" / "earlier.eml"},
      {out, "empty@example.com", {}, out / "empty@example.com"},
  };
  for (const Case& c : cases) {
    nlohmann::json changes = {{"sourcePass", "wrong"}};
    if (!c.account.empty()) changes["accountFolder"] = c.account;
    test::ProgramRun run = invoke_export("eml", c.output, nlohmann::json::object(), changes);
    EXPECT_EQ(run.code, 1) << c.account << run.out;
    EXPECT_EQ(answer_of(run.out).rfind("ERR Login failed", 0), 0u) << run.out;
    if (!c.gone.empty()) EXPECT_FALSE(fs::exists(c.gone)) << c.gone;
    EXPECT_TRUE(fs::exists(c.stays)) << c.stays;
  }
  EXPECT_EQ(test::read_file(out / "kept@example.com" / "earlier.eml"),
            "Subject: earlier\r\n\r\nhi\r\n");
}

// A message carrying `part` (of `type`) as an attachment.
std::string attaching(const std::string& subject, const std::string& type,
                      const std::string& part) {
  return "From: a@example.com\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: " +
         type + "\r\nContent-Disposition: attachment; filename=item\r\n\r\n" + part +
         "\r\n--b--\r\n";
}

// Calendars and contacts of plain mail: each message is left out with a warning, and a run that so
// wrote nothing at all fails saying so instead of answering success. With one item among the
// plain mail, that item is exported (read back by python3-icalendar and python3-vobject) and the
// run succeeds.
TEST_F(ExportInvoke, CalendarsAndContactsOfPlainMailWriteNothingAndSaySo) {
  struct Case {
    std::string format;
    std::string warning;  // the converter's warning over the 3 plain messages
    std::string item;     // a message with an item of the format
    std::string reader;   // Python printing the names of the items of the file argv[1]
  };
  const Case cases[] = {
      {"ics", "Warning: 3 message(s) held no events or tasks and were left out",
       attaching("invite", "text/calendar",
                 "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                 "UID:p@x\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\n"
                 "SUMMARY:Planning\r\nEND:VEVENT\r\nEND:VCALENDAR"),
       "import icalendar,sys\n"
       "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
       "print([str(e['SUMMARY']) for e in c.walk('VEVENT')])"},
      {"vcf", "Warning: 3 message(s) held no contacts and were left out",
       attaching("card", "text/vcard",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Dave Example\r\nN:Example;Dave;;;\r\n"
                 "END:VCARD"),
       "import vobject,sys\n"
       "print([c.fn.value for c in vobject.readComponents(open(sys.argv[1]).read())])"},
  };
  for (const Case& c : cases) {
    SetUp();
    const fs::path plain = root_.path() / ("plain-" + c.format);
    test::ProgramRun run = invoke_export(c.format, plain);
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_EQ(answer_of(run.out),
              fmt::format("ERR Export failed: none of the 3 message(s) held anything the {} "
                          "format writes; nothing was written\n",
                          c.format));
    EXPECT_NE(run.out.find("EVENT export-error \"" + c.warning + "\""), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(plain));

    test::dovecot().seed("alice", "Lists/dev", c.item);
    const fs::path mixed = root_.path() / ("mixed-" + c.format);
    std::string printed = export_to(c.format, mixed);
    EXPECT_EQ(answer_of(printed), "OK null\n") << printed;
    ASSERT_EQ(files_under(mixed), std::set<std::string>{"Lists/dev." + c.format}) << c.format;
    test::ProgramRun read = test::run_program(
        "/usr/bin/python3", {"-c", c.reader, (mixed / ("Lists/dev." + c.format)).string()});
    EXPECT_EQ(read.out, c.format == "ics" ? "['Planning']\n" : "['Dave Example']\n");
  }
}

}  // namespace
}  // namespace qo
