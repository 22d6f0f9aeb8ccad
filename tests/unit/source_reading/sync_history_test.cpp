/*
 * Tests the per-folder sync history kept in migration_history.json. A HistoryKey, built from the
 * users, target server, label, tree option and a digest of the message-choosing filters, names a
 * map from folder to FolderSyncState (date, last UID, UIDVALIDITY, in-doubt flag). Getters and
 * load_migration_state only read. Updates rewrite the file through a temporary file named with the
 * process id, set an unreadable file aside first, and remove temporaries of ended processes.
 * RunHistory reads one key's entries once and holds sets and restores until write.
 */
#include "source_reading/sync_history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

class SyncHistory : public ::testing::Test {
 protected:
  // Reads raw bytes, so tests can compare exact layout and confirm that a read left a broken file
  // untouched.
  std::string file_text() {
    std::ifstream in(dir_ / "migration_history.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Overwrites the history file directly. The folder must already exist, which is why callers
  // create it first.
  void write_file(const std::string& text) {
    std::ofstream(dir_ / "migration_history.json", std::ios::binary) << text;
  }

  test::TempDir root_{"qo-history"};
  // Two levels below the root, so the first update must create the missing parents, and the mode
  // test sees a folder the code made.
  const fs::path dir_ = root_.path() / "data" / "app";
};

// Dereferences without a check, so it is only for well-formed stamps written in the tests.
UtcDateTime at(const char* text) { return *parse_rfc3339(text); }

// An entry that says only when the folder was last synced.
FolderSyncState synced_at(const char* text) {
  // Only the date is set. last_uid and uid_validity stay empty, which the stored text shows as
  // last_uid null and no uid_validity key.
  FolderSyncState state;
  state.last_sync_date = at(text);
  return state;
}

// A null path leaves target_path at its default, which the key writes as an empty target_path.
FilterSettings users(const char* source, const char* target, const char* path = nullptr) {
  FilterSettings f;
  f.source_user = source;
  f.target_user = target;
  if (path) f.target_path = path;
  return f;
}

AccountConfig server(const char* host, uint16_t port) {
  AccountConfig a;
  a.server = host;
  a.port = port;
  return a;
}

// A migration key from alice to bob on imap.example.org:993 under "Copy".
HistoryKey mkey(const FilterSettings& f = users("alice", "bob")) {
  return migration_history_key(f, server("imap.example.org", 993), "Copy");
}

// Reduces an entry to its date, so a missing entry compares as nullopt.
std::optional<UtcDateTime> date_of(const std::optional<FolderSyncState>& s) {
  if (!s) return std::nullopt;
  return s->last_sync_date;
}

// Before any update there is no file and no entry. The first update creates both with private
// modes.
TEST_F(SyncHistory, FirstUpdateCreatesPrivateFolderAndFile) {
  EXPECT_FALSE(get_folder_sync_state(dir_, mkey(), "INBOX"));
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", synced_at("2024-03-01T08:00:00Z")));

  // The digest of the filters is part of the stored key: it must not change between versions.
  EXPECT_EQ(file_text(),
            "{\n  \"history\": {\n    \"source_user=alice|target_user=bob|"
            "target_server=imap.example.org:993|target_path=|target_label=Copy|tree=0|"
            "filters=b5c7aed7cd2a3085\": {\n      \"INBOX\": {\n        \"last_sync_date\": "
            "\"2024-03-01T08:00:00Z\",\n        \"last_uid\": null\n      }\n    }\n  }\n}");
  // Modes are masked to permission bits: 0600 for the file, 0700 for the folder.
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "migration_history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, mkey(), "INBOX")), at("2024-03-01T08:00:00Z"));
}

// Keys differ by direction, export path and format. Folder names are case-sensitive, so INBOX and
// Inbox are two entries, and a later update of a folder replaces only its own entry.
TEST_F(SyncHistory, EntriesAreKeptPerKeyAndFolder) {
  const HistoryKey to_bob = mkey(), export1 = export_history_key(users("a", "", "/p1"), "eml"),
                   export2 = export_history_key(users("a", "", "/p2"), "eml");
  ASSERT_TRUE(update_folder_sync_state(dir_, to_bob, "INBOX", synced_at("2024-01-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, to_bob, "Inbox", synced_at("2024-02-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, export1, "INBOX", synced_at("2024-03-01T00:00:00Z")));
  ASSERT_TRUE(update_folder_sync_state(dir_, export2, "INBOX", synced_at("2024-04-01T00:00:00Z")));
  // Replaces the January INBOX entry under to_bob and leaves every other entry as it was.
  ASSERT_TRUE(update_folder_sync_state(dir_, to_bob, "INBOX", synced_at("2024-05-01T00:00:00Z")));

  EXPECT_EQ(date_of(get_folder_sync_state(dir_, to_bob, "INBOX")), at("2024-05-01T00:00:00Z"));
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, to_bob, "Inbox")), at("2024-02-01T00:00:00Z"));
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, export1, "INBOX")), at("2024-03-01T00:00:00Z"));
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, export2, "INBOX")), at("2024-04-01T00:00:00Z"));
  // Swapped users give another key, so the entry is not found.
  EXPECT_FALSE(get_folder_sync_state(dir_, mkey(users("bob", "alice")), "INBOX"));
  // Another format into the same folder is another history.
  EXPECT_FALSE(
      get_folder_sync_state(dir_, export_history_key(users("a", "", "/p1"), "mbox"), "INBOX"));
  auto state = load_migration_state(dir_);
  // Three keys: to_bob, export1 and export2.
  EXPECT_EQ(state.history.size(), 3u);
  EXPECT_EQ(state.history[to_bob.text()].size(), 2u);

  // Several folders in one write: each replaced or added, every other entry kept.
  ASSERT_TRUE(update_folder_sync_states(
      dir_, export1,
      {{"INBOX", synced_at("2024-06-01T00:00:00Z")}, {"Sent", synced_at("2024-07-01T00:00:00Z")}}));
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, export1, "INBOX")), at("2024-06-01T00:00:00Z"));
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, export1, "Sent")), at("2024-07-01T00:00:00Z"));
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, export2, "INBOX")), at("2024-04-01T00:00:00Z"));
  EXPECT_EQ(load_migration_state(dir_).history[to_bob.text()].size(), 2u);

  // The parts are escaped: user names holding the separator never meet in one key.
  HistoryKey left = mkey(users("x|target_user=y", "z")), right = mkey(users("x", "y|z"));
  ASSERT_TRUE(update_folder_sync_state(dir_, left, "INBOX", synced_at("2024-06-01T00:00:00Z")));
  EXPECT_FALSE(get_folder_sync_state(dir_, right, "INBOX"));
  // A | inside a user name is written as %7C, so it cannot pose as the boundary before
  // target_user.
  EXPECT_NE(left.text().find("source_user=x%7Ctarget_user=y|"), std::string::npos) << left.text();
}

// Each case changes one thing from the reference and says whether the key text must stay the same.
// Server, port, label, tree option and each filter that narrows the messages change it. Host name
// case, surrounding spaces, dates given but disabled or unparsable, and options that choose no
// message do not.
TEST_F(SyncHistory, EveryPartOfWhereAndWhatMakesItsOwnKey) {
  FilterSettings base = users("alice", "bob");
  base.search_from = "ann";
  // Copies base, applies one change, and builds the key with the reference server and label.
  auto with = [&](auto change) {
    FilterSettings f = base;
    change(f);
    return migration_history_key(f, server("imap.example.org", 993), "Copy");
  };
  const HistoryKey reference = with([](FilterSettings&) {});
  struct Case {
    const char* name;
    HistoryKey key;
    bool same;
  };
  const Case cases[] = {
      {"another target server", migration_history_key(base, server("imap.other.org", 993), "Copy"),
       false},
      {"the same server on another port",
       migration_history_key(base, server("imap.example.org", 143), "Copy"), false},
      {"host name case", migration_history_key(base, server("IMAP.Example.ORG", 993), "Copy"),
       true},
      {"another label", migration_history_key(base, server("imap.example.org", 993), "Copy2"),
       false},
      {"folder tree kept", with([](FilterSettings& f) { f.maintain_folder_tree = true; }), false},
      {"another sender", with([](FilterSettings& f) { f.search_from = "bea"; }), false},
      {"sender trimmed", with([](FilterSettings& f) { f.search_from = " ann "; }), true},
      {"a recipient", with([](FilterSettings& f) { f.search_to = "x"; }), false},
      {"a subject", with([](FilterSettings& f) { f.search_subject = "x"; }), false},
      {"attachments excluded", with([](FilterSettings& f) { f.exclude_attachments = true; }),
       false},
      {"a date range", with([](FilterSettings& f) {
         f.is_date_filter_enabled = true;
         f.date_from = "2024-01-01";
       }),
       false},
      {"dates given but off", with([](FilterSettings& f) { f.date_from = "2024-01-01"; }), true},
      {"a date that does not parse", with([](FilterSettings& f) {
         f.is_date_filter_enabled = true;
         f.date_from = "2024-02-30";
       }),
       true},
      {"options that choose no message", with([](FilterSettings& f) {
         f.delta_migration = true;
         f.exclude_empty_folders = true;
         f.naming_convention = "x";
       }),
       true},
  };
  // The whole key text is compared, so the filter digest counts too.
  for (const auto& c : cases) EXPECT_EQ(c.key.text() == reference.text(), c.same) << c.name;

  FilterSettings both = users("alice", "bob");
  both.search_from = "ann";
  both.exclude_attachments = true;
  // Pins one digest value, so any change in how filters are hashed fails here.
  EXPECT_EQ(export_history_key(both, "eml").filters_digest, "6f0ac541b8325c12");
}

// Keys in the older colon form match no current key, so their entries read as absent. A rewrite
// still keeps them in the file.
TEST_F(SyncHistory, EntriesUnderTheOlderKeyFormReadAsAbsent) {
  fs::create_directories(dir_);
  write_file(R"({"history": {"alice:bob:": {"INBOX": {"last_sync_date": "2024-03-01T08:00:00Z",
             "last_uid": 5}}, ":": {"INBOX": {"last_sync_date": "2024-03-01T08:00:00Z"}}}})");
  EXPECT_FALSE(get_folder_sync_state(dir_, mkey(), "INBOX"));
  EXPECT_FALSE(get_folder_sync_state(dir_, export_history_key({}, "eml"), "INBOX"));
  // They stay in the file when it is rewritten.
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX"));
  EXPECT_EQ(load_migration_state(dir_).history.count("alice:bob:"), 1u);
}

// uid_validity is written only when known and in_doubt only when true, and each stored state reads
// back equal.
TEST_F(SyncHistory, UidValidityIsStoredOnlyWhenKnownAndReadBack) {
  const FolderSyncState full{at("2024-03-01T08:00:00Z"), 42u, 7u};
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", full));
  EXPECT_NE(file_text().find("\"last_uid\": 42,\n        \"uid_validity\": 7\n"), std::string::npos)
      << file_text();
  EXPECT_EQ(get_folder_sync_state(dir_, mkey(), "INBOX"), full);

  const FolderSyncState dated{at("2024-03-01T08:00:00Z"), 42u, std::nullopt};
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", dated));
  EXPECT_EQ(file_text().find("uid_validity"), std::string::npos) << file_text();
  EXPECT_EQ(file_text().find("in_doubt"), std::string::npos) << file_text();
  EXPECT_EQ(get_folder_sync_state(dir_, mkey(), "INBOX"), dated);

  // An entry written while the folder is copied says so.
  const FolderSyncState copying{at("2024-03-01T08:00:00Z"), 9u, 7u, true};
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", copying));
  EXPECT_NE(file_text().find("\"uid_validity\": 7,\n        \"in_doubt\": true\n"),
            std::string::npos)
      << file_text();
  EXPECT_EQ(get_folder_sync_state(dir_, mkey(), "INBOX"), copying);

  // The array form keeps its two fields.
  auto arrays = parse_migration_state(R"({"history": {"k": {"f": ["2024-01-01T00:00:00Z", 7]}}})");
  // A two-element array reads as date and last UID, with no UIDVALIDITY.
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->history.at("k").at("f").last_uid, 7u);
  EXPECT_FALSE(arrays->history.at("k").at("f").uid_validity);
  // A negative uid_validity or a non-boolean in_doubt makes the whole text refuse to parse.
  auto bad = parse_migration_state(
      R"({"history": {"k": {"f": {"last_sync_date": "2024-01-01T00:00:00Z", "uid_validity": -1}}}})");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(parse_migration_state(
      R"({"history": {"k": {"f": {"last_sync_date": "2024-01-01T00:00:00Z", "in_doubt": 1}}}})"));
}

// A broken file reads as empty and is left unchanged. The next update moves it aside under the
// unreadable- prefix with its bytes intact, then writes a fresh file.
TEST_F(SyncHistory, UnreadableFileIsKeptAsideNotLost) {
  fs::create_directories(dir_);
  write_file("{\"history\": {broken");
  EXPECT_FALSE(get_folder_sync_state(dir_, mkey(), "INBOX"));  // reads as empty
  EXPECT_EQ(file_text(), "{\"history\": {broken");             // a read changes nothing

  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", synced_at("2024-03-01T08:00:00Z")));
  // Exactly one set-aside copy must exist, holding the broken bytes.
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
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, mkey(), "INBOX")), at("2024-03-01T08:00:00Z"));
}

// With the temporary file's path taken by a directory, the update fails and the live file keeps
// its earlier bytes and entries.
TEST_F(SyncHistory, FailedWriteLeavesThePreviousFileReadable) {
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", synced_at("2024-03-01T08:00:00Z")));
  std::string before = file_text();
  // Block the temporary file's place so the next write fails half-way.
  fs::path blocker = dir_ / ("migration_history.json.tmp-" + std::to_string(getpid()));
  fs::create_directories(blocker / "x");
  EXPECT_FALSE(update_folder_sync_state(dir_, mkey(), "Sent", synced_at("2024-03-02T08:00:00Z")));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, mkey(), "INBOX")), at("2024-03-01T08:00:00Z"));
  // Cleared once the failure is seen, so later writes from this process can succeed.
  fs::remove_all(blocker);
}

// The id of a process that has ended (and been reaped).
pid_t ended_pid() {
  // The child exits at once and is reaped, so its id no longer names a running process.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

// Only the temporary file of an ended process is removed, and only by a write. One named after the
// still-running parent, one with a non-numeric suffix, and one belonging to another file are all
// kept.
TEST_F(SyncHistory, TemporaryFilesOfEndedWritersGoAtTheNextWrite) {
  fs::create_directories(dir_);
  auto tmp = [&](const std::string& suffix) {
    return dir_ / ("migration_history.json.tmp-" + suffix);
  };
  const fs::path ended = tmp(std::to_string(ended_pid()));
  const fs::path parent_alive = tmp(std::to_string(getppid()));  // a writer still running
  const fs::path other = tmp("notes");                           // not one of ours
  const fs::path unrelated = dir_ / "schedules.json.tmp-1";
  for (const auto& p : {ended, parent_alive, other, unrelated})
    std::ofstream(p) << "{\"history\": {";

  EXPECT_FALSE(get_folder_sync_state(dir_, mkey(), "INBOX"));  // a read leaves them
  EXPECT_TRUE(fs::exists(ended));
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX"));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(parent_alive));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_FALSE(fs::exists(tmp(std::to_string(getpid()))));  // our own went by its rename
}

// Eight threads each add ten distinct folders under one key, so 80 entries shows that no update
// overwrote another's.
TEST_F(SyncHistory, ConcurrentUpdatesLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(update_folder_sync_state(dir_, mkey(),
                                             "F" + std::to_string(t) + "_" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_migration_state(dir_).history[mkey().text()].size(), 80u);
}

// A run's history: its key's entries read once (what others write later is not seen), the entries
// it sets written together, a later one for a folder replacing an earlier one, entries whose
// write failed written at the next, and entries set back to what the run found.
TEST_F(SyncHistory, RunHistoryReadsOnceAndWritesTheEntriesItSetTogether) {
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX", synced_at("2024-03-01T08:00:00Z")));
  // The run's view is fixed here, holding only INBOX from the file.
  RunHistory run(dir_, mkey());
  EXPECT_EQ(date_of(run.entry("INBOX")), at("2024-03-01T08:00:00Z"));
  EXPECT_FALSE(run.entry("Sent"));
  // Written behind the run's back, so the run still sees no Sent.
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "Sent", synced_at("2024-03-02T08:00:00Z")));
  EXPECT_FALSE(run.entry("Sent"));

  run.set("INBOX", synced_at("2024-04-01T00:00:00Z"));
  run.set("Lists", synced_at("2024-04-02T00:00:00Z"));
  // The second INBOX set replaces the first in memory.
  run.set("INBOX", synced_at("2024-04-03T00:00:00Z"));
  // Nothing reaches the file before write is called.
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, mkey(), "INBOX")), at("2024-03-01T08:00:00Z"));
  // The write fails (its temporary file's place is taken): nothing is lost.
  fs::path blocker = dir_ / ("migration_history.json.tmp-" + std::to_string(getpid()));
  fs::create_directories(blocker / "x");
  // The failed write keeps the held entries, so the retry below still writes them.
  run.write();
  EXPECT_EQ(date_of(get_folder_sync_state(dir_, mkey(), "INBOX")), at("2024-03-01T08:00:00Z"));
  fs::remove_all(blocker);
  run.write();
  FolderSyncMap expected{{"INBOX", synced_at("2024-04-03T00:00:00Z")},
                         {"Lists", synced_at("2024-04-02T00:00:00Z")},
                         {"Sent", synced_at("2024-03-02T08:00:00Z")}};
  // Sent, written outside the run, survives because the write merges into what the file holds now,
  // not into the run's first read.
  EXPECT_EQ(get_folder_sync_states(dir_, mkey()), expected);

  // Restored: each entry as it was before the run wrote any; one the file did not hold goes.
  run.restore("INBOX");
  run.restore("Lists");
  // INBOX returns to its entry from before the run, and Lists, which the file did not hold then,
  // is removed.
  run.write();
  expected = {{"INBOX", synced_at("2024-03-01T08:00:00Z")},
              {"Sent", synced_at("2024-03-02T08:00:00Z")}};
  EXPECT_EQ(get_folder_sync_states(dir_, mkey()), expected);
  // A key left without entries goes too.
  RunHistory other(dir_, mkey(users("carol", "dave")));
  other.set("INBOX", synced_at("2024-06-01T00:00:00Z"));
  other.write();
  other.restore("INBOX");
  other.write();
  EXPECT_EQ(load_migration_state(dir_).history.count(mkey(users("carol", "dave")).text()), 0u);

  // Without a folder nothing is read or written.
  RunHistory none(std::nullopt, mkey());
  EXPECT_FALSE(none.entry("INBOX"));
  none.set("Drafts", synced_at("2024-05-01T00:00:00Z"));
  none.write();
  EXPECT_EQ(get_folder_sync_states(dir_, mkey()), expected);
}

// With no state given, the stored date falls between the times taken before and after the call,
// and neither UID field is set.
TEST_F(SyncHistory, UpdateWithoutStateStoresNowAndNoUid) {
  auto before = UtcDateTime::now();
  ASSERT_TRUE(update_folder_sync_state(dir_, mkey(), "INBOX"));
  auto got = get_folder_sync_state(dir_, mkey(), "INBOX");
  ASSERT_TRUE(got);
  EXPECT_GE(got->last_sync_date, before);
  EXPECT_LE(got->last_sync_date, UtcDateTime::now());
  EXPECT_FALSE(got->last_uid);
  EXPECT_FALSE(got->uid_validity);
}

}  // namespace
}  // namespace qo
