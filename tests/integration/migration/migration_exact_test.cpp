// Exact runs against the private Dovecot, with and without MULTIAPPEND: a stop at any point leaves
// the target holding exactly the messages reported; a delta re-run after a stop or after a killed
// run copies only what is missing; with duplicates removed a re-run copies nothing twice. The
// target is reached through bench/delay_proxy.py (a round trip of 50 ms), so stops land while
// batches and their answers are on the way. Folders are compared byte for byte, in UID order
// (so by Message-ID as well: every message has its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dovecot_fixture.h"
#include "imap_service/connect.h"
#include "mail_server.h"
#include "migration/migration.h"
#include "source_reading/sync_history.h"
#include "temp_dir.h"

extern char** environ;

namespace qo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Dovecot;

constexpr size_t kMessages = 120;
constexpr char kTargetFolder[] = "Copy/INBOX";

// bench/delay_proxy.py in front of a port, for the life of the object.
class DelayProxy {
 public:
  DelayProxy(uint16_t target, int delay_ms) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string port = std::to_string(target), delay = std::to_string(delay_ms);
    const char* argv[] = {"python3",    QO_DELAY_PROXY, "--target", port.c_str(),
                          "--delay-ms", delay.c_str(),  nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;  // "listening on PORT"
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.rfind("listening on ", 0) == 0)
      port_ = static_cast<uint16_t>(std::stoi(line.substr(13)));
  }
  ~DelayProxy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The last `current` reported, and a wait for it to reach a count.
class ProgressSeen {
 public:
  MigrationProgressFn callback() {
    return [this](uint32_t current, uint32_t, const std::string&) {
      std::lock_guard lock(mu_);
      current_ = current;
      cv_.notify_all();
    };
  }
  bool wait_for(uint32_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return current_ >= n; });
  }
  uint32_t current() {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t current_ = 0;
};

ImapClient logged_in(const Dovecot& d, const std::string& user) {
  auto c = connect_imap(d.account(user));
  if (!c) ADD_FAILURE() << c.error();
  auto l = imap_login(std::move(c).value(), d.account(user));
  if (!l) ADD_FAILURE() << l.error();
  return std::move(l).value();
}

// Every message of a folder, in UID order; none when the folder does not exist.
std::vector<std::string> read_folder(const Dovecot& d, const std::string& user,
                                     const std::string& folder) {
  ImapClient c = logged_in(d, user);
  std::vector<std::string> out;
  auto info = c.examine(folder);
  if (info && info->exists > 0) {
    auto fetched = c.uid_fetch("1:*", "BODY.PEEK[]");
    EXPECT_TRUE(fetched) << fetched.error();
    if (fetched)
      for (const auto& f : *fetched)
        if (auto m = f.message()) out.emplace_back(*m);
  }
  (void)c.logout();
  return out;
}

// The number of messages in a folder (0 when it does not exist).
uint32_t count_folder(const Dovecot& d, const std::string& user, const std::string& folder) {
  ImapClient c = logged_in(d, user);
  auto info = c.examine(folder);
  (void)c.logout();
  return info ? info->exists : 0;
}

// Waits until no session of `user` is left (a cut connection's server process may still be
// closing its mailbox), so the user's mail can be removed under nobody's feet.
void wait_for_no_session(const Dovecot& d, const std::string& user) {
  for (int i = 0; i < 500; ++i) {
    std::string who;
    if (d.doveadm({"who", "-1"}, "", who) != 0 || who.find(user) == std::string::npos) return;
    std::this_thread::sleep_for(20ms);
  }
}

struct Server {
  const char* name;
  const Dovecot& (*instance)();
};
const Server kServers[] = {
    {"MULTIAPPEND", []() -> const Dovecot& { return test::dovecot(); }},
    {"single APPENDs", []() -> const Dovecot& { return test::dovecot_without_multiappend(); }},
};

class MigrationExact : public ::testing::Test {
 protected:
  void SetUp() override {
    filters_.maintain_folder_tree = true;
    filters_.delta_migration = true;
  }

  // The source's INBOX: kMessages messages of a few kB, each with its own Message-ID. With
  // attachments left out, every third message carries one.
  void seed_source(const Dovecot& d) {
    d.remove_all_mail("alice");
    d.remove_all_mail("bob");
    source_.clear();
    chosen_.clear();
    ImapClient c = logged_in(d, "alice");
    for (const std::string& f : folders_) {
      if (f != "INBOX") {
        ASSERT_TRUE(c.create(f));
      }
    }
    for (size_t i = 0; i < kMessages; ++i) {
      std::string n = std::to_string(i);
      std::string text(2000 + 37 * i, 'a' + i % 26);
      const bool attached = filters_.exclude_attachments && i % 3 == 1;
      source_.push_back(test::make_message(
          "m" + n, "ann@example.org", "bob@example.net", "<m" + n + "@exact.test>",
          attached ? "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n" : "",
          attached ? "--b\r\nContent-Type: text/plain\r\n\r\n" + text +
                         "\r\n--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
                         "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--"
                   : text));
      if (!attached) chosen_.push_back(source_.back());
      // The messages in order over the folders: the first share in the first folder, and so on.
      const std::string& folder = folders_[i * folders_.size() / kMessages];
      Status st = c.append(folder, {}, std::nullopt, source_.back());
      ASSERT_TRUE(st) << st.error();
    }
    (void)c.logout();
  }
  void clear_target(const Dovecot& d) {
    wait_for_no_session(d, "bob");
    d.remove_all_mail("bob");
    fs::remove_all(history_);
    fs::create_directories(history_);
  }
  // The messages of a folder by name ("m7"), marked "m7 (changed)" when not byte for byte the
  // source's message of that name.
  std::vector<std::string> names(const std::vector<std::string>& messages) const {
    std::vector<std::string> out;
    for (const std::string& m : messages) {
      size_t at = m.find("Subject: ");
      std::string name =
          at == std::string::npos ? "?" : m.substr(at + 9, m.find('\r', at) - at - 9);
      bool same = std::find(source_.begin(), source_.end(), m) != source_.end();
      out.push_back(same ? name : name + " (changed)");
    }
    return out;
  }
  std::vector<std::string> target_names(const Dovecot& d) const {
    std::vector<std::string> all;
    for (const std::string& f : folders_) {
      auto copied = read_folder(d, "bob", "Copy/" + f);
      all.insert(all.end(), copied.begin(), copied.end());
    }
    return names(all);
  }
  std::vector<std::string> first(size_t n) const {
    return names({source_.begin(), source_.begin() + static_cast<std::ptrdiff_t>(n)});
  }
  // The names of every message the filters take, in order.
  std::vector<std::string> all_chosen() const { return names(chosen_); }

  Status run(const AccountConfig& source, const AccountConfig& target,
             std::shared_ptr<ControlByte> control, const MigrationProgressFn& progress) {
    return migrate_mailboxes(folders_, filters_, source, target, "Copy", std::move(control),
                             progress, history_);
  }
  // A delta run to its end (into the same target: the history is kept per target server).
  void rerun(const Dovecot& d, const AccountConfig& target) {
    wait_for_no_session(d, "bob");
    Status st = run(d.account("alice"), target, std::make_shared<ControlByte>(), nullptr);
    ASSERT_TRUE(st) << st.error();
  }

  // For each server, with the source seeded and the target reached through the delay: `each`
  // (the server, the target account, the point) at every point, into an empty target.
  template <class Point, size_t N, class Each>
  void at_points(const Point (&points)[N], const char* what, Each each) {
    for (const Server& server : kServers) {
      const Dovecot& d = server.instance();
      seed_source(d);
      DelayProxy proxy(d.imap_port, 25);
      ASSERT_NE(proxy.port(), 0);
      AccountConfig target = d.account("bob");
      target.port = proxy.port();
      for (Point at : points) {
        SCOPED_TRACE(std::string(server.name) + ", " + what + " at " + std::to_string(at));
        clear_target(d);
        each(d, target, at);
      }
    }
  }

  // A run stopped once `at` messages were reported: the target holds exactly those; a delta
  // re-run then completes the copy with nothing twice.
  void stop_then_rerun(const Dovecot& d, const AccountConfig& target, uint32_t at) {
    auto control = std::make_shared<ControlByte>();
    ProgressSeen seen;
    Status result;
    std::thread runner([&] { result = run(d.account("alice"), target, control, seen.callback()); });
    EXPECT_TRUE(seen.wait_for(at));
    control->set(Control::Stopped);
    runner.join();
    ASSERT_TRUE(result) << result.error();
    const uint32_t reported = seen.current();
    EXPECT_EQ(target_names(d), first(reported));
    rerun(d, target);
    EXPECT_EQ(target_names(d), first(kMessages));
  }

  // A run killed (in a child process) once the target folder holds `at` messages: a delta re-run
  // then completes the copy with nothing twice.
  void kill_then_rerun(const Dovecot& d, const AccountConfig& target, uint32_t at) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Status st = run(d.account("alice"), target, std::make_shared<ControlByte>(), nullptr);
      _exit(st ? 0 : 1);
    }
    uint32_t stored = 0;
    for (int i = 0; i < 6000 && stored < at; ++i) {
      stored = count_folder(d, "bob", kTargetFolder);
      if (stored < at) std::this_thread::sleep_for(10ms);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    EXPECT_GE(stored, at);
    rerun(d, target);
    EXPECT_EQ(target_names(d), all_chosen());
  }

  test::TempDir history_dir_{"qo-migexact"};
  const fs::path history_ = history_dir_.path();
  FilterSettings filters_;
  std::vector<std::string> folders_ = {"INBOX"};  // copied in this order
  std::vector<std::string> source_;
  std::vector<std::string> chosen_;  // the messages of source_ the filters take
};

// Stops at many points of a run through the delay: the target holds exactly the first `current`
// messages. A delta re-run then completes the folder with nothing twice.
TEST_F(MigrationExact, EveryStopLeavesWhatWasReportedAndADeltaRunCompletesIt) {
  const uint32_t stop_points[] = {1, 2, 5, 12, 30, 70};
  at_points(stop_points, "stop", [&](const Dovecot& d, const AccountConfig& target, uint32_t at) {
    stop_then_rerun(d, target, at);
  });
}

// The same over three folders of 40 messages, with stops near where one folder ends and the next
// begins (while the last batch of one may still be answered as the next is opened).
TEST_F(MigrationExact, EveryStopAcrossFoldersLeavesWhatWasReported) {
  folders_ = {"INBOX", "Second", "Third"};
  const uint32_t stop_points[] = {38, 41, 79, 82};
  at_points(stop_points, "stop", [&](const Dovecot& d, const AccountConfig& target, uint32_t at) {
    stop_then_rerun(d, target, at);
  });
}

// A run killed (SIGKILL, in a child process) while copying through the delay: a delta re-run
// copies exactly what is missing, also the messages the server stored but the killed run never
// heard about; so when the filters leave out messages among those.
TEST_F(MigrationExact, AKilledRunIsCompletedByADeltaRun) {
  struct Case {
    const char* what;
    bool attachments_left_out;
  };
  const Case cases[] = {{"every message", false}, {"attachments left out", true}};
  const uint32_t kill_points[] = {1, 6, 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    filters_.exclude_attachments = c.attachments_left_out;
    at_points(kill_points, "kill", [&](const Dovecot& d, const AccountConfig& target, uint32_t at) {
      kill_then_rerun(d, target, at);
    });
  }
}

// A paused run has written its history through the last message it reported (a batch's answer
// may be read just before the pause is seen), so a run that dies while paused is resumed from
// there; on resume it completes the folder.
TEST_F(MigrationExact, APausedRunsHistoryReachesWhatWasReported) {
  const Dovecot& d = test::dovecot();
  seed_source(d);
  clear_target(d);
  auto control = std::make_shared<ControlByte>();
  ProgressSeen seen;
  MigrationProgressFn seen_callback = seen.callback();
  MigrationProgressFn progress = [&](uint32_t current, uint32_t total, const std::string& f) {
    if (current == 5) control->set(Control::Paused);  // inside the batch of the fifth to eighth
    seen_callback(current, total, f);
  };
  Status result;
  std::thread runner(
      [&] { result = run(d.account("alice"), d.account("bob"), control, progress); });
  ASSERT_TRUE(seen.wait_for(5));
  const HistoryKey key = migration_history_key(filters_, d.account("bob"), "Copy");
  // The source's UIDs are 1, 2, ... in folder order: the nth message reported has UID n.
  auto history_through = [&]() -> std::optional<uint32_t> {
    auto state = get_folder_sync_state(history_, key, "INBOX");
    if (!state || !state->in_doubt) return std::nullopt;
    return state->last_uid;
  };
  bool caught_up = false;
  for (int i = 0; i < 6000 && !caught_up; ++i) {
    caught_up = history_through() == seen.current();
    if (!caught_up) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(caught_up) << "history through " << history_through().value_or(0) << ", reported "
                         << seen.current();
  EXPECT_LT(seen.current(), kMessages);
  control->set(Control::Running);
  runner.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(target_names(d), first(kMessages));
  auto finished = get_folder_sync_state(history_, key, "INBOX");
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->in_doubt);
  EXPECT_EQ(finished->last_uid, kMessages);
}

// The source folder's UIDs no longer hold after a finished run (a new UIDVALIDITY, as after the
// folder was rebuilt on the server): the delta run starts from the date of that run and passes
// over the messages the target already holds, so it copies only the new mail.
TEST_F(MigrationExact, ADeltaRunAfterNewUidsCopiesNothingTwice) {
  const Dovecot& d = test::dovecot();
  seed_source(d);
  clear_target(d);
  rerun(d, d.account("bob"));
  EXPECT_EQ(target_names(d), first(kMessages));
  std::string out;
  ASSERT_EQ(
      d.doveadm({"mailbox", "update", "-u", "alice", "--uid-validity", "7", "INBOX"}, "", out), 0);
  source_.push_back(
      test::make_message("new", "ann@example.org", "bob@example.net", "<new@exact.test>"));
  ImapClient a = logged_in(d, "alice");
  ASSERT_TRUE(a.append("INBOX", {}, std::nullopt, source_.back()));
  (void)a.logout();

  rerun(d, d.account("bob"));
  EXPECT_EQ(target_names(d), first(kMessages + 1));
}

// With duplicates removed, a message whose Message-ID the target folder holds is not copied
// again: re-runs (as a daily schedule makes them) and a target that already held some of the
// messages end with each message once.
TEST_F(MigrationExact, RemoveDuplicatesMakesReRunsCopyNothingTwice) {
  const Dovecot& d = test::dovecot();
  seed_source(d);
  filters_.delta_migration = false;
  filters_.remove_duplicates = true;
  ImapClient c = logged_in(d, "bob");
  (void)c.create("Copy");
  (void)c.create(kTargetFolder);
  for (size_t i : {3, 50}) ASSERT_TRUE(c.append(kTargetFolder, {}, std::nullopt, source_[i]));
  (void)c.logout();

  ProgressSeen seen;
  ASSERT_TRUE(
      run(d.account("alice"), d.account("bob"), std::make_shared<ControlByte>(), seen.callback()));
  EXPECT_EQ(seen.current(), kMessages - 2);
  std::vector<std::string> expected = {source_[3], source_[50]};
  for (size_t i = 0; i < kMessages; ++i)
    if (i != 3 && i != 50) expected.push_back(source_[i]);
  EXPECT_EQ(target_names(d), names(expected));

  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(
        run(d.account("alice"), d.account("bob"), std::make_shared<ControlByte>(), nullptr));
    EXPECT_EQ(target_names(d), names(expected));
  }

  // A new message is all the next run copies.
  std::string added =
      test::make_message("new", "ann@example.org", "bob@example.net", "<new@exact.test>");
  ImapClient a = logged_in(d, "alice");
  ASSERT_TRUE(a.append("INBOX", {}, std::nullopt, added));
  (void)a.logout();
  ASSERT_TRUE(run(d.account("alice"), d.account("bob"), std::make_shared<ControlByte>(), nullptr));
  expected.push_back(added);
  EXPECT_EQ(target_names(d), names(expected));
}

}  // namespace
}  // namespace qo
