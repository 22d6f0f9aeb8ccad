// A failed export tells the truth and loses nothing: each fault, with delta on, answers what
// happened, leaves only whole messages under final names, and a good delta run into the same
// folder afterwards writes every message not written before, once. The private Dovecot, the real
// converter, the headless driver for a program that is killed, and Python's mailbox as the reader.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "dovecot_fixture.h"
#include "export/export_run.h"
#include "export_test_support.h"
#include "imap_service/connect.h"
#include "records/base64.h"
#include "run_invoke.h"
#include "source_reading/sync_history.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint32_t kFaultAt = 8;  // the message at which a fault strikes

// What quorvane-invoke prints for a progress event of message kFaultAt.
const std::string kFaultProgress = "\"current\":" + std::to_string(kFaultAt) + ",";

class ExportFaults : public ::testing::Test {
 public:
  void SetUp() override {
    const test::Dovecot& dovecot = test::dovecot();
    dovecot.remove_all_mail("alice");
    for (int i = 0; i < 30; ++i) {
      std::string folder = i < 24 ? "INBOX" : "Lists/dev";
      messages_.push_back(
          test::sample_message(fmt::format("m{:02}", i), "", fmt::format("Body {}\r\n", i)));
      dovecot.seed("alice", folder, messages_.back());
    }
    std::sort(messages_.begin(), messages_.end());
    app_.data_dir = root_.path() / "data" / "com.quorvane.ostrevan";
    out_ = root_.path() / "out";
  }

  json filters_json() const {
    json filters = test::plain_filters_json();
    filters["deltaMigration"] = true;
    filters["sourceUser"] = "alice";
    filters.update(extra_filters_);
    return filters;
  }

  json export_args(const std::string& format) const {
    return test::alice_export_args(test::dovecot().account("alice"), format, out_.string(),
                                   filters_json());
  }

  // A converter beside a program of its own: the real one, started through `prefix` (a command
  // that execs it, such as prlimit), its process id written to "pid" first.
  ConverterSettings wrapped_converter(const std::string& prefix) const {
    fs::path dir = root_.path() / "wrapper";
    fs::create_directories(dir);
    std::ofstream(dir / "email-converter")
        << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec " << prefix << " '" << QO_CONVERTER
        << "'\n";
    fs::permissions(dir / "email-converter", fs::perms::owner_all);
    ConverterSettings settings{dir / "quorvane-ostrevan"};
    settings.idle_limit = std::chrono::seconds(60);
    return settings;
  }
  pid_t wrapped_pid() const { return std::stoi(test::read_file(root_.path() / "wrapper" / "pid")); }

  // The export in this process, with `on_progress` called at each progress event.
  Status run_here(const std::string& format, ConverterSettings converter,
                  std::function<void(uint32_t current)> on_progress = {}) {
    app_.on_event = [&](const std::string& event, const std::string& payload) {
      if (event == "migration-progress" && on_progress)
        on_progress(json::parse(payload)["current"].get<uint32_t>());
    };
    auto filters = filter_settings_from_value(filters_json());
    EXPECT_TRUE(filters);
    std::shared_future<void> watcher;
    ExportOptions options{converter, &watcher};
    Status st =
        export_with_converter(&app_, test::dovecot().account("alice"), {"INBOX", "Lists/dev"},
                              format, out_.string(), *filters, control_, progress_, options);
    if (watcher.valid()) {
      EXPECT_EQ(watcher.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    }
    app_.on_event = nullptr;
    return st;
  }

  // run_export through the headless driver, killed with the program at message kFaultAt.
  void run_killed_program() {
    json args = export_args(format_);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back("XDG_DATA_HOME=" + (root_.path() / "data").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QO_INVOKE, command = "run_export", text = args.dump();
    char* argv[] = {program.data(), command.data(), text.data(), nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed;
    char buf[4096];
    ssize_t n;
    while (printed.find(kFaultProgress) == std::string::npos &&
           (n = read(out[0], buf, sizeof buf)) > 0)
      printed.append(buf, static_cast<size_t>(n));
    killed_children_ = children_of(pid);
    ::kill(pid, SIGKILL);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(printed.find(kFaultProgress), std::string::npos) << printed;
  }

  // The processes `pid` started (its converter), as /proc lists them.
  static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream list(task.path() / "children");
      for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
  }
  // Whether the processes the killed program started have ended (its converter goes on with what
  // it was handed until its input ends).
  bool killed_programs_children_ended() const {
    return std::all_of(killed_children_.begin(), killed_children_.end(), process_ended);
  }
  // Whether a process another one started has ended (gone, or a zombie not yet reaped).
  static bool process_ended(pid_t pid) {
    return ::kill(pid, 0) != 0 ||
           test::read_file(fmt::format("/proc/{}/stat", pid)).find(") Z ") != std::string::npos;
  }

  // The good delta run afterwards, through the headless driver.
  void run_good_delta() {
    test::ProgramRun run = test::run_program(QO_INVOKE, {"run_export", export_args(format_).dump()},
                                             {{"XDG_DATA_HOME", (root_.path() / "data").string()}});
    EXPECT_EQ(run.out.substr(run.out.size() - 8), "OK null\n") << run.out;
  }

  struct OnDisk {
    std::vector<std::string> messages;  // sorted
    std::vector<std::string> others;    // files that are no mbox file
  };
  OnDisk read_back() const {
    OnDisk disk;
    if (!fs::exists(out_)) return disk;
    test::ProgramRun run =
        test::run_program("/usr/bin/python3", {QO_READ_MBOX_TREE, out_.string()});
    EXPECT_EQ(run.code, 0);
    json doc = json::parse(run.out);
    for (const auto& m : doc["messages"])
      disk.messages.push_back(*base64::decode(m.get<std::string>()));
    for (const auto& o : doc["others"]) disk.others.push_back(o.get<std::string>());
    std::sort(disk.messages.begin(), disk.messages.end());
    return disk;
  }

  // What read_export_tree.py reads back of the output in format_.
  struct Written {
    std::vector<int> bodies;            // sorted
    std::vector<std::string> partials;  // a converter's hidden temporary files
    std::vector<std::string> others;
  };
  Written read_format() const {
    Written written;
    if (!fs::exists(out_)) return written;
    test::ProgramRun run =
        test::run_program("/usr/bin/python3", {QO_READ_EXPORT_TREE, format_, out_.string()});
    EXPECT_EQ(run.code, 0) << run.out;
    json doc = json::parse(run.out, nullptr, false);
    if (doc.is_discarded()) return written;
    written.bodies = doc["bodies"].get<std::vector<int>>();
    written.partials = doc["partials"].get<std::vector<std::string>>();
    written.others = doc["others"].get<std::vector<std::string>>();
    return written;
  }

  // The highest UID of each folder's history entry.
  std::map<std::string, uint32_t> history_through() const {
    std::map<std::string, uint32_t> through;
    const fs::path file =
        root_.path() / "data" / "com.quorvane.ostrevan" / std::string(kMigrationHistoryFile);
    if (!fs::exists(file)) return through;
    json doc = json::parse(test::read_file(file));
    for (const auto& [key, folders] : doc["history"].items())
      for (const auto& [folder, entry] : folders.items())
        through[folder] = entry.value("last_uid", 0u);
    return through;
  }

  // Every message on disk is one of the account's, whole, at most once.
  void expect_whole_and_unique(const OnDisk& disk, const std::string& what) const {
    EXPECT_TRUE(std::adjacent_find(disk.messages.begin(), disk.messages.end()) ==
                disk.messages.end())
        << what << ": a message is there twice";
    for (const std::string& m : disk.messages)
      EXPECT_TRUE(std::binary_search(messages_.begin(), messages_.end(), m))
          << what << ": a message on disk is not one of the account's, whole: " << m;
  }

  test::TempDir root_;
  test::RecordingApp app_;
  std::shared_ptr<ControlByte> control_ = std::make_shared<ControlByte>();
  ProgressManager progress_;
  std::vector<std::string> messages_;
  fs::path out_;
  std::string format_ = "mbox";          // of the killed program and the good delta run
  json extra_filters_ = json::object();  // filters of every run besides the plain ones
  std::vector<pid_t> killed_children_;   // of the program run_killed_program killed
};

TEST_F(ExportFaults, EveryFaultAnswersItAndAGoodDeltaRunWritesTheRestOnce) {
  const size_t per_message = messages_.front().size() + 80;  // with its From line
  struct Case {
    std::string what;
    std::function<Status(ExportFaults&)> fault;
    std::string answer;  // the start of the answer; "" for null
    bool progress;       // whether progress events reached this process
    // The error events the pages were told, each by the start of its text; not checked when
    // absent (the full disk's depend on where the write failed).
    std::optional<std::vector<std::string>> errors;
  };
  const std::vector<Case> cases = {
      {"refused format",
       [](ExportFaults& t) { return t.run_here("no-such-format", t.wrapped_converter("")); },
       "Export failed: Format \"no-such-format\" is not supported by this converter", false,
       std::vector<std::string>{"Format \"no-such-format\" is not supported"}},
      {"uncreatable output folder",
       [](ExportFaults& t) {
         std::ofstream(t.out_);  // a file where the folder should be
         Status st = t.run_here("mbox", t.wrapped_converter(""));
         fs::remove(t.out_);
         return st;
       },
       "Export failed: Cannot create output folder", false,
       std::vector<std::string>{"Cannot create output folder"}},
      {"converter killed",
       [](ExportFaults& t) {
         return t.run_here("mbox", t.wrapped_converter(""), [&](uint32_t current) {
           if (current == kFaultAt) ::kill(t.wrapped_pid(), SIGKILL);
         });
       },
       "Export failed: the converter ended unexpectedly (signal 9) after ", true,
       std::vector<std::string>{"Sidecar process terminated unexpectedly with status: code: None, "
                                "signal: Some(9)"}},
      {"program killed",
       [](ExportFaults& t) {
         t.run_killed_program();
         return Status();
       },
       "", false, std::vector<std::string>{}},  // its events went to the killed program
      {"full disk",
       [&](ExportFaults& t) {
         return t.run_here(
             "mbox", t.wrapped_converter(fmt::format("prlimit --fsize={}", 10 * per_message)));
       },
       "Export failed: ", true, std::nullopt},
      {"stop",
       [](ExportFaults& t) {
         return t.run_here("mbox", t.wrapped_converter(""), [&](uint32_t current) {
           if (current == kFaultAt) t.control_->set(Control::Stopped);
         });
       },
       "", true, std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    fs::remove_all(root_.path() / "data");
    app_.clear();
    control_->set(Control::Running);

    Status st = c.fault(*this);
    if (c.answer.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().rfind(c.answer, 0), 0u) << st.error();
    }
    EXPECT_EQ(!app_.payloads("migration-progress").empty(), c.progress);
    if (c.errors) {
      std::vector<std::string> told = test::export_errors(app_);
      EXPECT_EQ(told.size(), c.errors->size()) << ::testing::PrintToString(told);
      for (size_t i = 0; i < std::min(told.size(), c.errors->size()); ++i)
        EXPECT_EQ(told[i].rfind((*c.errors)[i], 0), 0u) << told[i];
    }
    // Only whole messages under final names (a killed program's converter may still be ending).
    EXPECT_TRUE(test::eventually([&] { return read_back().others.empty(); }))
        << (read_back().others.empty() ? "" : read_back().others.front());
    OnDisk before = read_back();
    expect_whole_and_unique(before, c.what);
    EXPECT_LT(before.messages.size(), messages_.size());

    control_->set(Control::Running);
    run_good_delta();
    OnDisk after = read_back();
    EXPECT_TRUE(after.others.empty()) << after.others.front();  // left temporary files removed
    expect_whole_and_unique(after, c.what);
    EXPECT_EQ(after.messages, messages_);
  }
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// A run stopped part way through a folder, then the folder's UIDs no longer hold (a new
// UIDVALIDITY, as after the folder was rebuilt on the server): the next delta run starts from the
// date of the last run that finished the folder, so the messages the first run never reached are
// written, also when they were received long before it (those it wrote may come twice).
TEST_F(ExportFaults, AfterAnInterruptedRunNewUidsLoseNothing) {
  const test::Dovecot& d = test::dovecot();
  d.remove_all_mail("alice");
  auto connected = connect_imap(d.account("alice"));
  ASSERT_TRUE(connected) << connected.error();
  auto login = imap_login(std::move(connected).value(), d.account("alice"));
  ASSERT_TRUE(login) << login.error();
  ASSERT_TRUE(login->create("Lists/dev"));
  for (size_t i = 0; i < messages_.size(); ++i) {
    Status st = login->append(i < 24 ? "INBOX" : "Lists/dev", {}, "01-Jan-2020 10:00:00 +0000",
                              messages_[i]);
    ASSERT_TRUE(st) << st.error();
  }
  (void)login->logout();
  format_ = "eml";  // each message in a file of its own, final as soon as it is written

  Status st = run_here(format_, wrapped_converter(""), [&](uint32_t current) {
    if (current == kFaultAt) control_->set(Control::Stopped);
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_back().messages.size(), kFaultAt);
  std::string out;
  ASSERT_EQ(
      d.doveadm({"mailbox", "update", "-u", "alice", "--uid-validity", "7", "INBOX"}, "", out), 0);

  run_good_delta();
  OnDisk after = read_back();
  EXPECT_TRUE(after.others.empty()) << after.others.front();
  after.messages.erase(std::unique(after.messages.begin(), after.messages.end()),
                       after.messages.end());
  EXPECT_EQ(after.messages, messages_);
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// An export killed part way through a long folder, with each message in a file of its own: the
// history follows the folder while it is exported, so the next delta run does not ask again for
// everything the killed run had written, only for what it wrote in its last moments (at most a
// second's worth, and what its converter still had in hand); those it finds written whole and
// keeps, and it completes the rest, every message once.
TEST_F(ExportFaults, AKilledRunsHistoryFollowsTheFolder) {
  const test::Dovecot& d = test::dovecot();
  d.remove_all_mail("alice");
  messages_.clear();
  constexpr int kInbox = 20;
  for (int i = 0; i < kInbox + 4; ++i) {
    messages_.push_back(test::sample_message(
        fmt::format("long{:02}", i), "", std::string(20000, static_cast<char>('a' + i)) + "\r\n"));
    d.seed("alice", i < kInbox ? "INBOX" : "Lists/dev", messages_.back());
  }
  std::sort(messages_.begin(), messages_.end());
  format_ = "eml";
  const fs::path history_file =
      root_.path() / "data" / "com.quorvane.ostrevan" / std::string(kMigrationHistoryFile);
  auto inbox_entry = [&]() -> std::optional<uint32_t> {
    if (!fs::exists(history_file)) return std::nullopt;
    json doc = json::parse(test::read_file(history_file), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    for (const auto& [key, folders] : doc["history"].items())
      if (folders.contains("INBOX")) return folders["INBOX"]["last_uid"].get<uint32_t>();
    return std::nullopt;
  };
  auto inbox_files = [&] {
    size_t n = 0;
    if (fs::exists(out_ / "INBOX"))
      for (const auto& e : fs::directory_iterator(out_ / "INBOX"))
        n += e.path().extension() == ".eml";
    return n;
  };

  // The converter takes a message every 0.15 s, and the export goes at its pace.
  ConverterSettings paced = wrapped_converter(fmt::format("python3 '{}' 0.15", QO_PACED_INPUT));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Status st = run_here(format_, paced);
    _exit(st ? 0 : 1);
  }
  // The entry written before the folder's first message passes none; wait for one that does.
  const bool recorded = test::eventually([&] { return inbox_entry().value_or(0) >= 1; });
  const size_t written_before = inbox_files();
  ::kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  EXPECT_LE(written_before, size_t{kInbox - 5}) << "the history came only at the folder's end";
  const uint32_t through = inbox_entry().value_or(0);
  EXPECT_GE(through, 1u);

  // The killed run's converter writes what it was handed before the kill, up to its input's end.
  EXPECT_TRUE(test::eventually([&] { return process_ended(wrapped_pid()); }));
  EXPECT_TRUE(read_back().others.empty());
  const size_t killed_run_wrote = read_back().messages.size();
  run_good_delta();
  OnDisk after = read_back();
  EXPECT_TRUE(after.others.empty()) << after.others.front();
  const size_t twice = after.messages.size() - messages_.size();
  after.messages.erase(std::unique(after.messages.begin(), after.messages.end()),
                       after.messages.end());
  EXPECT_EQ(after.messages, messages_);
  // The INBOX's UIDs are 1, 2, ... in seeding order: only messages above `through` were in doubt,
  // and those the killed run wrote were kept rather than written again.
  EXPECT_LE(twice + through, killed_run_wrote);
  EXPECT_EQ(twice, 0u);
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// A message deleted on the server while the export goes on (by another mail program) is passed
// over: the run succeeds with every other message written once, its progress ends at the count
// it reached, and the history passes the gap, so a delta run afterwards writes nothing again (it
// must not start below the deleted message and write what followed it a second time). The
// message goes while INBOX is exported, from Lists/dev, whose search still named it: the body
// fetch, or the filters' header pass, finds nothing for it.
TEST_F(ExportFaults, AMessageDeletedDuringTheRunIsPassedOverOnce) {
  format_ = "eml";
  for (bool inspected : {false, true}) {
    SCOPED_TRACE(inspected ? "inspected by the filters" : "bodies only");
    fs::remove_all(out_);
    fs::remove_all(root_.path() / "data");
    app_.clear();
    messages_.clear();
    SetUp();
    extra_filters_ = {{"removeDuplicates", inspected}};
    // Lists/dev holds m24 ... m29 as UIDs 1 ... 6.
    std::vector<std::string> expected = messages_;
    expected.erase(std::find(expected.begin(), expected.end(),
                             test::sample_message("m25", "", "Body 25\r\n")));
    bool deleted = false;
    Status st = run_here(format_, wrapped_converter(""), [&](uint32_t current) {
      if (current != 1 || deleted) return;
      deleted = true;
      test::dovecot().expunge("alice", "Lists/dev", 2);
    });
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(read_back().messages, expected);
    // The folder counted before it lost the message: the progress still ends at current = total.
    ASSERT_FALSE(app_.payloads("migration-progress").empty());
    auto last = json::parse(app_.payloads("migration-progress").back());
    EXPECT_EQ(std::make_pair(last["current"], last["total"]), std::make_pair(json(29), json(29)));

    run_good_delta();
    OnDisk after = read_back();
    EXPECT_TRUE(after.others.empty()) << after.others.front();
    EXPECT_EQ(after.messages, expected);
  }
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// The output folder on a small file system of its own (tmpfs), so that it fills part way through a
// run; grow() then makes room for the run after it. Mounting needs root: without it, none.
class SmallDisk {
 public:
  static std::optional<SmallDisk> mount(const fs::path& at, size_t bytes) {
    fs::create_directories(at);
    if (!mounted(at, fmt::format("size={}", bytes))) return std::nullopt;
    return SmallDisk(at);
  }
  SmallDisk(SmallDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  SmallDisk& operator=(SmallDisk&&) = delete;
  ~SmallDisk() {
    if (!at_.empty()) test::run_program("/usr/bin/umount", {"-l", at_.string()});
  }
  bool grow() const { return mounted(at_, "remount,size=64m"); }

 private:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {}
  static bool mounted(const fs::path& at, const std::string& options) {
    return test::run_program("/usr/bin/mount", {"-t", "tmpfs", "-o", options, "tmpfs", at.string()})
               .code == 0;
  }
  fs::path at_;
};

// Every format of the backup screen, after each way a run can end early (stopped, its converter
// killed, the program killed, the disk full), with delta on: the history is never ahead of what
// was written, and a good delta run afterwards leaves every message exactly once and nothing but
// whole files, each format read back by a reader of its own.
TEST_F(ExportFaults, EveryFormatAfterEachFaultEndsWithEveryMessageOnce) {
  // Each fault returns the small disk it filled, still mounted.
  struct Fault {
    std::string what;
    std::function<std::optional<SmallDisk>(ExportFaults&)> strike;
  };
  const std::vector<Fault> faults = {
      {"stop",
       [](ExportFaults& t) -> std::optional<SmallDisk> {
         Status st = t.run_here(t.format_, t.wrapped_converter(""), [&](uint32_t current) {
           if (current == kFaultAt) t.control_->set(Control::Stopped);
         });
         EXPECT_TRUE(st) << st.error();
         return std::nullopt;
       }},
      {"converter killed",
       [](ExportFaults& t) -> std::optional<SmallDisk> {
         Status st = t.run_here(t.format_, t.wrapped_converter(""), [&](uint32_t current) {
           if (current == kFaultAt) ::kill(t.wrapped_pid(), SIGKILL);
         });
         EXPECT_FALSE(st);
         return std::nullopt;
       }},
      {"program killed",
       [](ExportFaults& t) -> std::optional<SmallDisk> {
         t.run_killed_program();
         EXPECT_TRUE(test::eventually([&] { return t.killed_programs_children_ended(); }));
         return std::nullopt;
       }},
      {"full disk",
       [](ExportFaults& t) {
         // One page: full at the first message of a format whose files take more, else at the
         // second file.
         auto disk = SmallDisk::mount(t.out_, 4096);
         // Only root mounts; elsewhere the row runs without the fault.
         EXPECT_TRUE(disk || ::geteuid() != 0) << "no tmpfs could be mounted";
         Status st = t.run_here(t.format_, t.wrapped_converter(""));
         if (st) {
           EXPECT_EQ(t.read_format().bodies.size(), t.messages_.size()) << "success, not done";
         }
         return disk;
       }},
  };
  // A killed program leaves a converter that writes what it was handed: every format meets
  // that; the other faults once per kind of output (a file per message, the message files of
  // Outlook, a file per folder held until the run is done, one file for the whole run).
  struct Format {
    std::string id;
    bool every_fault;
    bool combine = false;
  };
  const std::vector<Format> formats = {
      {"eml", true},   {"msg", true},   {"pdf", true},       {"mbox", true},
      {"pst", true},   {"csv", true},   {"txt", true, true}, {"emlx", false},
      {"png", false},  {"doc", false},  {"odt", false},      {"ott", false},
      {"html", false}, {"json", false}, {"txt", false},      {"pdf", false, true}};
  std::vector<int> all(messages_.size());
  std::iota(all.begin(), all.end(), 0);
  for (const Format& format : formats) {
    for (const Fault& fault : faults) {
      if (!format.every_fault && fault.what != "program killed") continue;
      SCOPED_TRACE(format.id + (format.combine ? " in one file" : "") + ", " + fault.what);
      fs::remove_all(out_);
      fs::remove_all(root_.path() / "data");
      app_.clear();
      control_->set(Control::Running);
      format_ = format.id;
      extra_filters_ = {{"combineIntoSingleFile", format.combine}};

      std::optional<SmallDisk> disk = fault.strike(*this);
      // A killed converter's temporary files stay hidden until the next run removes them.
      Written before = read_format();
      EXPECT_TRUE(before.others.empty()) << before.others.front();
      EXPECT_TRUE(std::adjacent_find(before.bodies.begin(), before.bodies.end()) ==
                  before.bodies.end())
          << "a message is there twice";
      for (const auto& [folder, through] : history_through()) {
        const int first = folder == "INBOX" ? 0 : 24;  // UIDs from 1 in seeding order
        for (int i = first; i < first + static_cast<int>(through); ++i)
          EXPECT_TRUE(std::binary_search(before.bodies.begin(), before.bodies.end(), i))
              << folder << "'s history passes message " << i << ", which is not written";
      }

      control_->set(Control::Running);
      if (disk) {
        EXPECT_TRUE(disk->grow());
      }
      run_good_delta();
      Written after = read_format();
      EXPECT_TRUE(after.others.empty()) << after.others.front();
      EXPECT_TRUE(after.partials.empty()) << after.partials.front();
      EXPECT_EQ(after.bodies, all);
    }
  }
}

}  // namespace
}  // namespace qo
