// Scheduled jobs firing on the real clock and migrating between two accounts of the private
// Dovecot, their notifications seen by a notification service on a private session bus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "dovecot_fixture.h"
#include "fake_notifications.h"
#include "keyring_fixture.h"
#include "migration/migration_commands.h"
#include "run_args.h"
#include "schedule_manager/schedule_commands.h"
#include "schedule_manager/schedule_file.h"
#include "schedule_manager/schedule_manager.h"
#include "schedule_test_support.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ShownNotification;

// Notifications go through libnotify to the session bus, as in the window shell.
class DesktopApp : public test::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  Status notify(const std::string& title, const std::string& body) override {
    return test::show_with_libnotify(title, body);
  }
};

// A cron expression for the local time `seconds` from now.
std::string in_seconds(int seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{} {} {} {} {} *", tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday,
                     tm.tm_mon + 1);
}

json account(const std::string& user, const std::string& pass) {
  const auto& d = test::dovecot();
  return {
      {"server", d.host}, {"port", d.imap_port}, {"user", user}, {"pass", pass}, {"useSsl", false}};
}

class ScheduledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
    ASSERT_TRUE(service_.ok()) << "the notification service did not start";
    ASSERT_TRUE(keyring_.ok()) << "the keyring did not start";
    const auto& d = test::dovecot();
    d.remove_all_mail("alice");
    d.remove_all_mail("bob");
    for (int i = 1; i <= 3; ++i)
      d.seed("alice", "INBOX", test::sample_message(fmt::format("m{}", i)));
    ctx_.app = &app_;
    for (auto& spec : schedule_commands()) specs_.emplace(spec.name, spec);
    for (auto& spec : migration_commands()) specs_.emplace(spec.name, spec);
    start_job_scheduler(ctx_, tmp_.path() / "data", true);
  }
  void TearDown() override { publish_schedule_manager(ctx_, nullptr); }

  Result<std::string> call(const std::string& name, json args = json::object()) {
    CommandArgs a(name, std::move(args));
    CommandCall c{ctx_, "main"};
    return specs_.at(name).fn(a, c);
  }
  json job(const std::string& id, const std::string& cron, const std::string& source_pass) {
    json j = test::page_migration_job(id, cron);
    j["source_config"] = account("alice", source_pass);
    j["target_config"] = account("bob", test::dovecot().users.at("bob"));
    return j;
  }
  json export_job(const std::string& format, const fs::path& output) {
    json j = job("", "", test::dovecot().users.at("alice"));
    j["is_export"] = true;
    j["format"] = format;
    j["output_path"] = output.string();
    return j;
  }
  // Adds `j` as the job `id`, due in two seconds, and waits until the test has seen `runs` runs
  // recorded ("schedules-updated").
  void run_soon(json j, const std::string& id, size_t runs) {
    j["id"] = id;
    j["cron_expression"] = in_seconds(2);
    ASSERT_EQ(*call("add_scheduled_job", {{"job", j}}), "null");
    ASSERT_TRUE(test::eventually([&] { return app_.count("schedules-updated") == runs; }));
  }
  std::optional<ScheduledJob> stored(const std::string& id) {
    for (auto& j : load_schedules(tmp_.path() / "data").jobs)
      if (j.id == id) return j;
    return std::nullopt;
  }

  test::PrivateSessionBus bus_;
  test::FakeNotificationService service_{bus_.address()};
  test::PrivateKeyring keyring_{bus_.address()};  // the jobs' secrets
  test::TempDir tmp_;
  DesktopApp app_;
  AppContext ctx_;
  std::map<std::string, CommandSpec> specs_;
};

TEST_F(ScheduledRun, FiresAndMigrates) {
  ASSERT_EQ(*call("add_scheduled_job",
                  {{"job", job("alice_1", in_seconds(2), test::dovecot().users.at("alice"))}}),
            "null");
  ::testing::internal::CaptureStdout();
  bool updated = test::eventually([&] { return app_.count("schedules-updated") == 1; });
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(updated);

  EXPECT_NE(out.find("Running scheduled job: alice_1\n"), std::string::npos) << out;
  // It signed in with the password from the keyring: neither the file nor the output has it.
  const std::string password = test::dovecot().users.at("alice");
  EXPECT_EQ(out.find(password), std::string::npos) << out;
  EXPECT_EQ(test::read_file(tmp_.path() / "data" / "schedules.json").find(password),
            std::string::npos);
  EXPECT_EQ(test::dovecot().messages("bob", "Scheduled/INBOX").size(), 3u);
  EXPECT_EQ(service_.shown(),
            (std::vector<ShownNotification>{{"Quorvane Ostrevan", "Scheduled Task Started",
                                             "Background migration for alice has begun."},
                                            {"Quorvane Ostrevan", "Scheduled Migration Completed",
                                             "Migration for alice finished successfully."}}));
  auto job = stored("alice_1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->last_status, "Success");
  EXPECT_TRUE(job->last_run.has_value());
  EXPECT_EQ(app_.count("migration-progress"), 3u);
  // A page that finds the run going words it as a migration.
  for (const std::string& payload : app_.payloads("migration-progress"))
    EXPECT_EQ(json::parse(payload)["kind"], "migration") << payload;
  EXPECT_EQ(app_.count("export-error"), 0u);
  EXPECT_FALSE(ctx_.progress.progress->get().is_running);
  auto listed = json::parse(*call("get_scheduled_jobs"));
  EXPECT_EQ(listed[0]["last_status"], "Success");
}

// A job an earlier build stored with its passwords: at start they move into the keyring, and the
// job signs in with them from there.
TEST_F(ScheduledRun, JobOfAnOldFileRunsWithItsSecretsMovedToTheKeyring) {
  publish_schedule_manager(ctx_, nullptr);  // the set-up's scheduler ends; the file comes first
  const std::string password = test::dovecot().users.at("alice");
  ScheduleConfig old;
  old.jobs.push_back(test::job_from(job("alice_old", in_seconds(5), password)));
  ASSERT_TRUE(save_schedules(tmp_.path() / "data", old).ok());
  start_job_scheduler(ctx_, tmp_.path() / "data", true);
  EXPECT_EQ(test::read_file(tmp_.path() / "data" / "schedules.json").find(password),
            std::string::npos);

  ASSERT_TRUE(test::eventually([&] { return app_.count("schedules-updated") == 1; }));
  EXPECT_EQ(stored("alice_old")->last_status, "Success");
  EXPECT_EQ(test::dovecot().messages("bob", "Scheduled/INBOX").size(), 3u);
}

// A run that answers an error is stored as "Failed" and says why, also when the export never
// fetched a message because the converter refused it.
TEST_F(ScheduledRun, FailingJobIsReported) {
  const fs::path out = tmp_.path() / "out";
  std::ofstream(tmp_.path() / "a-file");
  struct Case {
    std::string what;
    json job;
    std::string kind;   // "Export" or "Migration"
    std::string error;  // the start of the run's answer
  };
  const std::vector<Case> cases = {
      {"wrong password", job("", "", "wrong"), "Migration", "Login failed: "},
      {"refused format", export_job("no-such-format", out), "Export",
       "Export failed: Format \"no-such-format\" is not supported by this converter"},
      {"uncreatable output folder", export_job("mbox", tmp_.path() / "a-file" / "out"), "Export",
       "Export failed: Cannot create output folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("failing_{}", ++n);
    const size_t shown_before = service_.shown().size();
    const size_t events_before = app_.events().size();
    ASSERT_NO_FATAL_FAILURE(run_soon(c.job, id, size_t(n)));

    // The run's failure event (the converter's own errors may come beside it, in any order).
    const std::string title = fmt::format("Scheduled {} Failed", c.kind);
    std::vector<std::string> failures;
    auto events = app_.events();
    for (size_t i = events_before; i < events.size(); ++i) {
      if (events[i].first != "export-error") continue;
      std::string text = json::parse(events[i].second).get<std::string>();
      if (text.starts_with("Scheduled ")) failures.push_back(text);
    }
    ASSERT_EQ(failures.size(), 1u);
    const std::string& error = failures[0];
    ASSERT_EQ(error.rfind(title + ": " + c.error, 0), 0u) << error;
    auto shown = service_.shown();
    ASSERT_EQ(shown.size(), shown_before + 2);
    EXPECT_EQ(shown.back().summary, title);
    EXPECT_EQ(shown.back().body, "Account: alice\nError: " + error.substr(title.size() + 2));
    EXPECT_EQ(stored(id)->last_status, "Failed");
  }
  EXPECT_EQ(app_.count("migration-progress"), 0u);
  EXPECT_TRUE(test::dovecot().messages("bob", "Scheduled/INBOX").empty());
  EXPECT_FALSE(fs::exists(out));
}

// A run the user stops from the pages once its first message has gone over is told and recorded
// as stopped, never as completed: the morning after, the list says the backup is not whole.
TEST_F(ScheduledRun, StoppedRunIsRecordedAsStopped) {
  app_.on_event = [this](const std::string& event, const std::string&) {
    if (event == "migration-progress")
      ctx_.migration.control->set_if(Control::Running, Control::Stopped);
  };
  const fs::path out = tmp_.path() / "out";
  auto eml_files = [&] {
    size_t n = 0;
    if (fs::exists(out))
      for (const auto& entry : fs::recursive_directory_iterator(out))
        n += entry.path().extension() == ".eml";
    return n;
  };
  struct Case {
    std::string what;
    json job;
    std::string title, body;
    std::function<size_t()> copied;
  };
  const std::vector<Case> cases = {
      {"migration", job("", "", test::dovecot().users.at("alice")), "Scheduled Migration Stopped",
       "Migration for alice was stopped before it finished.",
       [] { return test::dovecot().messages("bob", "Scheduled/INBOX").size(); }},
      {"export", export_job("eml", out), "Scheduled Export Stopped",
       "Backup for alice was stopped before it finished.", eml_files},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("stopped_{}", ++n);
    const size_t shown_before = service_.shown().size();
    ASSERT_NO_FATAL_FAILURE(run_soon(c.job, id, size_t(n)));

    EXPECT_GE(c.copied(), 1u);
    EXPECT_LT(c.copied(), 3u);
    auto shown = service_.shown();
    ASSERT_EQ(shown.size(), shown_before + 2);
    EXPECT_EQ(shown.back().summary, c.title);
    EXPECT_EQ(shown.back().body, c.body);
    EXPECT_EQ(stored(id)->last_status, "Stopped");
  }
  // No run failure is reported (the converter's own warnings may come).
  for (const auto& payload : app_.payloads("export-error"))
    EXPECT_FALSE(json::parse(payload).get<std::string>().starts_with("Scheduled ")) << payload;
  EXPECT_FALSE(ctx_.progress.progress->get().is_running);
}

TEST_F(ScheduledRun, JobFiringDuringAManualRunWaitsForIt) {
  // The manual run pauses itself at its first message.
  app_.on_event = [this](const std::string& event, const std::string&) {
    if (event == "migration-progress")
      ctx_.migration.control->set_if(Control::Running, Control::Paused);
  };
  const auto& d = test::dovecot();
  json manual = test::migration_run_args(d.account("alice"), d.account("bob"), {"INBOX"}, "Manual",
                                         test::page_migration_job("x", "* * * * * *")["filters"]);
  std::optional<Result<std::string>> manual_result;
  std::thread manual_run([&] { manual_result.emplace(call("run_migration", manual)); });
  ASSERT_TRUE(test::eventually([&] { return ctx_.migration.control->get() == Control::Paused; }));

  ASSERT_EQ(
      *call("add_scheduled_job", {{"job", job("alice_3", in_seconds(2), d.users.at("alice"))}}),
      "null");
  auto& scheduler = *schedule_manager_of(ctx_)->scheduler;
  auto first_time = scheduler.next_time("alice_3");
  ASSERT_TRUE(test::eventually([&] { return scheduler.next_time("alice_3") != first_time; }));
  // A batch the manual run had already sent commits after the pause (seconds ago by now); from
  // here on no message may move.
  const size_t progress_while_paused = app_.count("migration-progress");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Fired, but waiting: nothing started, and the manual run is still paused.
  EXPECT_TRUE(service_.shown().empty());
  EXPECT_EQ(ctx_.migration.control->get(), Control::Paused);
  EXPECT_EQ(app_.count("migration-progress"), progress_while_paused);

  app_.on_event = nullptr;
  ctx_.migration.control->set_if(Control::Paused, Control::Running);
  manual_run.join();
  ASSERT_TRUE(manual_result.has_value());
  EXPECT_EQ(manual_result->ok() ? manual_result->value() : manual_result->error(), "null");
  ASSERT_TRUE(test::eventually([&] { return app_.count("schedules-updated") == 1; }));
  EXPECT_EQ(d.messages("bob", "Manual/INBOX").size(), 3u);
  EXPECT_EQ(d.messages("bob", "Scheduled/INBOX").size(), 3u);
  EXPECT_EQ(stored("alice_3")->last_status, "Success");
}

}  // namespace
}  // namespace qo
