/*
 * Exercises the per-folder sync history kept as migration_history.json. update_folder_sync_state
 * records a time for a folder under a key built from three account strings, get_folder_sync_state
 * reads one entry back, and load_migration_state returns the whole map. Each test gets a fresh
 * directory under /tmp whose data/app subfolder does not exist yet, so the first update must
 * create it. The tests cover permissions, an unparsable file, a write blocked midway and eight
 * threads updating at once.
 */
#include "migration/sync_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qo {
namespace {

namespace fs = std::filesystem;

class SyncHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, which is why the template is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/qo-history-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / "data" / "app";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads the file as raw bytes so tests can compare its exact text and layout.
  std::string file_text() {
    std::ifstream in(dir_ / "migration_history.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_file(const std::string& text) {
    std::ofstream(dir_ / "migration_history.json", std::ios::binary) << text;
  }

  fs::path root_, dir_;
};

// Dereferences without a check, so only well-formed RFC 3339 text may be passed.
UtcDateTime at(const char* text) { return *parse_rfc3339(text); }

TEST_F(SyncHistory, FirstUpdateCreatesPrivateFolderAndFile) {
  EXPECT_FALSE(get_folder_sync_state(dir_, "a", "b", "", "INBOX"));
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "INBOX", at("2024-03-01T08:00:00Z")));

  // The expected text shows the key as the three strings joined by ":", so an empty third string
  // leaves a trailing colon. It also shows last_uid written as null when no UID is given.
  EXPECT_EQ(file_text(),
            "{\n  \"history\": {\n    \"a:b:\": {\n      \"INBOX\": {\n        \"last_sync_date\": "
            "\"2024-03-01T08:00:00Z\",\n        \"last_uid\": null\n      }\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "migration_history.json").c_str(), &st), 0);
  // Owner-only access is expected: 0600 for the file and 0700 for the folder created with it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(get_folder_sync_state(dir_, "a", "b", "", "INBOX"), at("2024-03-01T08:00:00Z"));
}

// INBOX and Inbox stay two entries, a later update replaces the earlier time, and swapping the
// first two strings gives another key, so five updates leave three keys.
TEST_F(SyncHistory, EntriesAreKeptPerKeyAndFolder) {
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "INBOX", at("2024-01-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "Inbox", at("2024-02-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "", "/p1", "INBOX", at("2024-03-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "", "/p2", "INBOX", at("2024-04-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "INBOX", at("2024-05-01T00:00:00Z")));

  EXPECT_EQ(get_folder_sync_state(dir_, "a", "b", "", "INBOX"), at("2024-05-01T00:00:00Z"));
  EXPECT_EQ(get_folder_sync_state(dir_, "a", "b", "", "Inbox"), at("2024-02-01T00:00:00Z"));
  EXPECT_EQ(get_folder_sync_state(dir_, "a", "", "/p1", "INBOX"), at("2024-03-01T00:00:00Z"));
  EXPECT_EQ(get_folder_sync_state(dir_, "a", "", "/p2", "INBOX"), at("2024-04-01T00:00:00Z"));
  EXPECT_FALSE(get_folder_sync_state(dir_, "b", "a", "", "INBOX"));
  auto state = load_migration_state(dir_);
  EXPECT_EQ(state.history.size(), 3u);
  EXPECT_EQ(state.history["a:b:"].size(), 2u);

  // Nothing in the key is escaped: user names holding ":" can meet in one key and share it.
  ASSERT_TRUE(update_folder_sync_state(dir_, "x:y", "z", "", "INBOX", at("2024-06-01T00:00:00Z")));
  EXPECT_EQ(get_folder_sync_state(dir_, "x", "y:z", "", "INBOX"), at("2024-06-01T00:00:00Z"));
}

TEST_F(SyncHistory, UnreadableFileIsKeptAsideNotLost) {
  fs::create_directories(dir_);
  write_file("{\"history\": {broken");
  EXPECT_FALSE(get_folder_sync_state(dir_, "a", "b", "", "INBOX"));  // reads as empty
  EXPECT_EQ(file_text(), "{\"history\": {broken");                   // a read changes nothing

  // The update is expected to move the unparsable file aside under a name starting with
  // migration_history.json.unreadable- and then write fresh history.
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "INBOX", at("2024-03-01T08:00:00Z")));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.rfind("migration_history.json.unreadable-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "{\"history\": {broken");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(get_folder_sync_state(dir_, "a", "b", "", "INBOX"), at("2024-03-01T08:00:00Z"));
}

TEST_F(SyncHistory, FailedWriteLeavesThePreviousFileReadable) {
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "INBOX", at("2024-03-01T08:00:00Z")));
  std::string before = file_text();
  // Block the temporary file's place so the next write fails half-way.
  fs::path blocker = dir_ / ("migration_history.json.tmp-" + std::to_string(getpid()));
  // Giving the blocker a child makes it a non-empty directory at the temporary path. The update
  // must then return false and leave the earlier file readable as before.
  fs::create_directories(blocker / "x");
  EXPECT_FALSE(update_folder_sync_state(dir_, "a", "b", "", "Sent", at("2024-03-02T08:00:00Z")));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(get_folder_sync_state(dir_, "a", "b", "", "INBOX"), at("2024-03-01T08:00:00Z"));
  fs::remove_all(blocker);
}

// Eight threads add ten distinct folders each to one key. All 80 entries surviving shows no
// thread's read-change-write lost another's entry. An ASSERT failure inside a lambda only returns
// from that thread's loop.
TEST_F(SyncHistory, ConcurrentUpdatesLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "",
                                             "F" + std::to_string(t) + "_" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_migration_state(dir_).history["a:b:"].size(), 80u);
}

// With no time given, the stored value must fall between two clock readings taken around the call.
TEST_F(SyncHistory, UpdateWithoutTimeStoresNow) {
  auto before = UtcDateTime::now();
  ASSERT_TRUE(update_folder_sync_state(dir_, "a", "b", "", "INBOX"));
  auto got = get_folder_sync_state(dir_, "a", "b", "", "INBOX");
  ASSERT_TRUE(got);
  EXPECT_GE(*got, before);
  EXPECT_LE(*got, UtcDateTime::now());
}

}  // namespace
}  // namespace qo
