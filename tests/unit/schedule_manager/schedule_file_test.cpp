/*
 * Tests the schedule store through three calls: load_schedules reads the jobs in schedules.json,
 * save_schedules writes a whole config, and update_schedules reads the file, lets a callback
 * change the config and writes it back. The ScheduleFile fixture gives each test a fresh temporary
 * root, and dir() lies two levels below it, so the code under test must create that folder itself.
 * The tests pin the exact bytes written, the 0700 folder and 0600 file modes, and the set-aside
 * copy made of an unreadable file before it is replaced. They also check that parallel updates
 * each land.
 */
#include "schedule_manager/schedule_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "schedule_test_support.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A job with only the required keys, its source account sent in the pages' key order.
ScheduledJob small_job(const std::string& id) {
  // Starts from the page form, then drops the target account and marks the job an export, so the
  // saved text holds a null target_config and is_export true, as kOneJobFile expects.
  auto j = test::page_migration_job(id, "0 30 9 * * *");
  j["target_config"] = nullptr;
  j["is_export"] = true;
  // job_from throws when the parser refuses the value, so a broken helper fails the test loudly
  // instead of yielding an empty job.
  return test::job_from(j);
}

// The exact text save_schedules must produce for small_job("job-1"): two-space indent and no
// trailing newline. Job and filter keys keep their declared order, while the account object's keys
// come out in byte order (useSsl before user). last_run and last_status are written as null though
// the job never set them.
constexpr const char* kOneJobFile = R"({
  "jobs": [
    {
      "id": "job-1",
      "cron_expression": "0 30 9 * * *",
      "frequency": "Custom",
      "source_config": {
        "pass": "alice-secret",
        "port": 1,
        "server": "127.0.0.1",
        "useSsl": false,
        "user": "alice"
      },
      "target_config": null,
      "folders": [
        "INBOX"
      ],
      "filters": {
        "removeDuplicates": false,
        "excludeAttachments": false,
        "excludeEmptyFolders": false,
        "namingConvention": "",
        "isDateFilterEnabled": false,
        "dateFrom": null,
        "dateTo": null,
        "searchFrom": "",
        "searchTo": "",
        "searchSubject": "",
        "combineIntoSingleFile": false,
        "splitPstMbox": false,
        "splitSizeBytes": 0,
        "maintainFolderTree": true,
        "deltaMigration": false,
        "sourceUser": null,
        "targetUser": null,
        "targetPath": null
      },
      "format": "",
      "output_path": "",
      "target_label": "Scheduled",
      "is_export": true,
      "last_run": null,
      "last_status": null
    }
  ]
})";

// Each test gets its own TempDir, so files from one test never reach another.
class ScheduleFile : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "data" / "com.quorvane.ostrevan"; }
  fs::path file() const { return dir() / "schedules.json"; }
  // Gives permission bits only. The stat result is not checked, and the struct starts zeroed, so a
  // missing path reads as mode 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // rfind at position 0 is a starts-with test, so any timestamp suffix after the set-aside prefix
  // matches.
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().rfind("schedules.json.unreadable-", 0) == 0)
        out.push_back(e.path());
    return out;
  }

  test::TempDir tmp_;
};

TEST_F(ScheduleFile, WrittenBytesAndPrivacy) {
  // Loading from a folder that does not exist yields no jobs, not an error.
  EXPECT_TRUE(load_schedules(dir()).jobs.empty());
  EXPECT_TRUE(fs::is_directory(dir()));  // a load creates the folder
  EXPECT_EQ(mode_of(dir()), 0700u);

  // An empty config is written as an empty jobs array, with no newline at the end.
  ASSERT_TRUE(save_schedules(dir(), {}).ok());
  EXPECT_EQ(read_file(file()), "{\n  \"jobs\": []\n}");
  EXPECT_EQ(mode_of(file()), 0600u);

  ASSERT_TRUE(save_schedules(dir(), ScheduleConfig{{small_job("job-1")}}).ok());
  EXPECT_EQ(read_file(file()), kOneJobFile);
  // The round trip must give back a job equal to the one saved.
  EXPECT_EQ(load_schedules(dir()).jobs, std::vector<ScheduledJob>{small_job("job-1")});
  // Nothing is left beside the file but the lock file every process locks (private too).
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) names.insert(entry.path().filename());
  // Only the data file and its lock remain, so no temporary file from the save is left behind.
  EXPECT_EQ(names, (std::set<std::string>{"schedules.json", "schedules.json.lock"}));
  EXPECT_EQ(mode_of(dir() / "schedules.json.lock"), 0600u);
}

// The file parses but carries extra keys, and the update's callback changes nothing yet returns
// true to force a write. Unknown job and top-level keys vanish, keys inside the account object
// survive, and nothing is set aside because the file was readable.
TEST_F(ScheduleFile, UnknownKeysAreNotWrittenBack) {
  auto j = nlohmann::json::parse(kOneJobFile);
  j["jobs"][0]["colour"] = "blue";
  j["jobs"][0]["source_config"]["extra"] = 1;  // the account object is kept as it is
  j["note"] = "hand-edited";
  // A layout unlike save's (one-space indent, trailing blank lines) must still load.
  write_file(file(), j.dump(1) + "\n\n");
  ASSERT_TRUE(update_schedules(dir(), [](ScheduleConfig&) { return true; }).ok());
  std::string text = read_file(file());
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("hand-edited"), std::string::npos);
  EXPECT_NE(text.find("\"extra\": 1"), std::string::npos);
  EXPECT_TRUE(set_aside_files().empty());
}

// For each kind of damage, a load reports no jobs and leaves the bytes alone. An update then moves
// the damaged file aside with its bytes intact and writes a file holding only the callback's job,
// since the unreadable jobs cannot be carried over.
TEST_F(ScheduleFile, UnreadableFileIsSetAsideBeforeItIsReplaced) {
  const std::string valid = kOneJobFile;
  std::string without_filters = nlohmann::json::parse(valid).dump();
  // Renaming the key keeps the JSON well formed but drops a required field. 9 is the length of
  // "filters" with its two quotes.
  without_filters.replace(without_filters.find("\"filters\""), 9, "\"filterz\"");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a bad byte in a text", std::string(valid).replace(valid.find("alice\""), 1, "\xff")},
      {"a byte-order mark", "\xEF\xBB\xBF" + valid},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"text after the object", valid + " x"},
      {"a job without its filters", without_filters},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so the one set-aside file found belongs to this case.
    fs::remove_all(dir());
    write_file(file(), c.bytes);
    // Reading alone sees no jobs and leaves the file alone.
    EXPECT_TRUE(load_schedules(dir()).jobs.empty()) << c.what;
    EXPECT_EQ(read_file(file()), c.bytes) << c.what;

    auto saved = update_schedules(dir(), [](ScheduleConfig& config) {
      config.jobs.push_back(small_job("new"));
      return true;
    });
    ASSERT_TRUE(saved.ok()) << c.what << ": " << saved.error();
    auto aside = set_aside_files();
    // Exactly one copy is set aside for each damaged file.
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(read_file(aside[0]), c.bytes) << c.what;
    EXPECT_EQ(load_schedules(dir()).jobs, std::vector<ScheduledJob>{small_job("new")}) << c.what;
  }
}

// When the damaged file cannot be renamed aside, the update fails with the rename's error and the
// original bytes stay in place.
TEST_F(ScheduleFile, AFileThatCannotBeMovedAsideIsNotOverwritten) {
  write_file(file(), "not json");
  // Folders already hold the set-aside names of the next seconds, so the rename fails.
  std::time_t now = std::time(nullptr);
  // The stamps run from now through nine seconds later in UTC, in the form YYYYMMDDTHHMMSSZ.
  // Whatever second the update picks is already taken by a directory, so a run at 09:30:05 finds
  // the name ending T093005Z occupied.
  for (std::time_t t = now; t < now + 10; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::create_directories(dir() / ("schedules.json.unreadable-" + std::string(stamp)) / "x");
  }
  auto saved = update_schedules(dir(), [](ScheduleConfig& config) {
    config.jobs.push_back(small_job("new"));
    return true;
  });
  ASSERT_FALSE(saved.ok());
  // The text after the colon is the system's message for the failed rename.
  EXPECT_EQ(saved.error(),
            "Schedule file could not be read and not be moved aside: Is a directory");
  EXPECT_EQ(read_file(file()), "not json");
}

// Four threads each add five distinct jobs by update. Twenty jobs at the end shows that no
// read-modify-write overwrote another.
TEST_F(ScheduleFile, ConcurrentUpdatesLoseNothing) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 5; ++i) {
        (void)update_schedules(dir(), [&](ScheduleConfig& config) {
          config.jobs.push_back(small_job(std::to_string(w) + "-" + std::to_string(i)));
          return true;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(load_schedules(dir()).jobs.size(), 20u);
}

// An empty folder path resolves against the working directory, so after switching into dir() the
// file lands at file().
TEST_F(ScheduleFile, EmptyFolderMeansTheCurrentDirectory) {
  fs::create_directories(dir());
  auto old = fs::current_path();
  fs::current_path(dir());
  Status st = save_schedules("", {});
  auto loaded = load_schedules("");
  // The working directory is restored before any ASSERT can return early and leave later tests
  // running inside the temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(loaded.jobs.empty());
  EXPECT_EQ(read_file(file()), "{\n  \"jobs\": []\n}");
}

}  // namespace
}  // namespace qo
