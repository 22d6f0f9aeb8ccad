/*
 * Tests run_scheduled_job and JobRunner against a temporary schedule folder and a RecordingApp.
 * Each test stores a job built from page JSON, runs it through the fixture's run helper or a
 * JobRunner queue, then checks stdout, the recorded notifications and events, the control byte and
 * the last_status and last_run written back to the file. The run helper marks the progress slot as
 * running before the call and expects it to be clear afterwards, as the runner does. A loopback
 * Listener shows that a run missing its sign-in opens no connection, and export_run lambdas record
 * what the export engine is given or return a chosen error.
 */
#include "schedule_manager/job_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "keyring_fixture.h"
#include "schedule_manager/job_secrets.h"
#include "schedule_manager/schedule_file.h"
#include "schedule_test_support.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Pairs = test::RecordingApp::Pairs;

class JobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.app = &app_;
    services_.dir = tmp_.path();
    // Kept short so the queue tests, which free the slot and then wait for the waiting run, finish
    // well inside their time limits.
    services_.busy_poll = std::chrono::milliseconds(20);
  }
  // Appends the job to the schedule file through update_schedules, whose callback returns true.
  // Jobs with an id already in the file are appended as well, which the bookkeeping test relies on
  // to get two records with one id.
  ScheduledJob stored(json j) {
    ScheduledJob job = test::job_from(j);
    EXPECT_TRUE(update_schedules(tmp_.path(), [&](ScheduleConfig& c) {
                  c.jobs.push_back(job);
                  return true;
                }).ok());
    return job;
  }
  // The run as the runner does it: it holds the slot, and the slot is free again afterwards.
  void run(const ScheduledJob& job) {
    // is_running is set first because the runner holds the slot before it calls run_scheduled_job.
    // The check after the call then requires every run, failed ones included, to release the slot.
    services_.progress.progress->update([](MigrationProgress& p) { p.is_running = true; });
    ::testing::internal::CaptureStdout();
    run_scheduled_job(job, services_);
    stdout_ = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(services_.progress.progress->get().is_running);
  }

  test::TempDir tmp_;
  test::RecordingApp app_;
  RunServices services_;
  std::string stdout_;
};

TEST_F(JobRun, MigrationWithoutTargetFailsQuietlyAndIsRecorded) {
  json j = test::page_migration_job("no-target", "0 0 9 * * *");
  j["target_config"] = nullptr;
  // A user that is not a string: the Started notification below then reads "for account" and not a
  // user name.
  j["source_config"]["user"] = 42;
  services_.migration.control->set(Control::Stopped);  // left over from an earlier run
  run(stored(j));

  EXPECT_EQ(stdout_, "Running scheduled job: no-target\n");
  EXPECT_EQ(app_.notifications(),
            (Pairs{{"Scheduled Task Started", "Background migration for account has begun."}}));
  EXPECT_EQ(app_.events(), (Pairs{{"schedules-updated", "null"}}));
  // The leftover Stopped is set to Running before the run starts, so a stop from an earlier run
  // does not end this one.
  EXPECT_EQ(services_.migration.control->get(), Control::Running);
  auto job = load_schedules(tmp_.path()).jobs.at(0);
  EXPECT_EQ(job.last_status, "Failed");
  ASSERT_TRUE(job.last_run.has_value());
  // last_run is local date and time in the form YYYY-MM-DD HH:MM:SS, with no zone or fraction.
  EXPECT_TRUE(std::regex_match(*job.last_run, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << *job.last_run;
}

// A listening socket on loopback that tells whether anyone connected.
class Listener {
 public:
  Listener() {
    // Non-blocking, so the accept in connected() returns at once and does not wait for a peer.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // On this non-blocking socket, accept returns -1 when no connection is queued, so false means
  // nobody had connected by the time of the call. A true result uses up one queued connection.
  bool connected() const {
    int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A job whose secrets are neither in the file nor in the keyring: nothing connects anywhere, the
// failure's event and notification say what to do, and the job's last status is "Failed".
TEST_F(JobRun, WithoutItsStoredSignInNothingConnects) {
  ASSERT_TRUE(test::private_keyring().ok()) << "no private keyring";
  Listener server;
  bool exported = false;
  services_.export_run = [&](AppHandle*, AccountConfig, std::vector<std::string>, std::string,
                             std::string, FilterSettings, std::shared_ptr<ControlByte>,
                             ProgressManager) {
    exported = true;
    return Status();
  };
  const std::string text = kSignInNotStoredText;
  // The same checks run for a migration and then for an export. The export_run lambda above sets
  // exported if the export path is ever reached.
  for (bool is_export : {false, true}) {
    SCOPED_TRACE(is_export ? "export" : "migration");
    const std::string kind = is_export ? "Export" : "Migration";
    json j = test::page_migration_job(is_export ? "e" : "m", "0 0 9 * * *");
    j["is_export"] = is_export;
    j["format"] = "eml";
    j["output_path"] = "/out";
    // Both accounts point at the Listener, so any attempt to sign in would show up in
    // server.connected().
    j["source_config"]["port"] = server.port();
    j["target_config"]["port"] = server.port();
    // Strips the secrets, as the schedule file now stores jobs.
    ScheduledJob job = job_without_secrets(test::job_from(j));
    // Nor in the keyring, whatever an earlier test in this process stored under the same id.
    ASSERT_TRUE(remove_job_secrets(job.id).ok());
    ASSERT_TRUE(update_schedules(tmp_.path(), [&](ScheduleConfig& c) {
                  c.jobs.push_back(job);
                  return true;
                }).ok());
    // The events of earlier iterations are still recorded, so each iteration compares only the
    // events added after this count.
    const size_t events_before = app_.events().size();
    run(job);

    EXPECT_FALSE(server.connected());
    EXPECT_FALSE(exported);
    EXPECT_EQ(app_.notifications().back(),
              (std::pair<std::string, std::string>("Scheduled " + kind + " Failed",
                                                   "Account: alice\nError: " + text)));
    const Pairs events = app_.events();
    EXPECT_EQ(Pairs(events.begin() + static_cast<long>(events_before), events.end()),
              (Pairs{{"export-error", "\"Scheduled " + kind + " Failed: " + text + "\""},
                     {"schedules-updated", "null"}}));
    std::optional<std::string> status;
    for (const auto& s : load_schedules(tmp_.path()).jobs)
      if (s.id == job.id) status = s.last_status;
    EXPECT_EQ(status, "Failed");
  }
}

TEST_F(JobRun, FailedMigrationIsReportedWithoutSecrets) {
  // Nothing listens on port 1 of the loopback address.
  run(stored(test::page_migration_job("m", "0 0 9 * * *")));
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "export-error");
  std::string error = json::parse(events[0].second).get<std::string>();
  // rfind with position 0 returns 0 only when error starts with the given prefix, so this checks a
  // prefix. The OS wording that follows it is left open.
  EXPECT_EQ(error.rfind("Scheduled Migration Failed: Failed to connect to 127.0.0.1:1: ", 0), 0u)
      << error;
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"schedules-updated", "null"}));
  auto notes = app_.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].first, "Scheduled Migration Failed");
  // The notification body is the event's error with its "Scheduled Migration Failed: " prefix
  // removed.
  EXPECT_EQ(notes[1].second, "Account: alice\nError: " +
                                 error.substr(std::string("Scheduled Migration Failed: ").size()));
  EXPECT_EQ(load_schedules(tmp_.path()).jobs.at(0).last_status, "Failed");
  // The page job's passwords contain the word "secret", so its absence shows that none of these
  // texts carries a password.
  for (const auto& text : {stdout_, events[0].second, notes[0].second, notes[1].second}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(JobRun, ExportGoesThroughTheExportEngine) {
  json j = test::page_migration_job("x", "0 0 9 * * *");
  j["is_export"] = true;  // the target is never read
  j["format"] = "eml";
  j["output_path"] = "/out";
  std::vector<std::string> seen;
  services_.export_run = [&](AppHandle*, AccountConfig source, std::vector<std::string> folders,
                             std::string format, std::string output, FilterSettings,
                             std::shared_ptr<ControlByte>, ProgressManager) -> Status {
    // Recording source.pass proves that the stored job's own password reaches the export engine.
    seen = {source.user, source.pass, folders.at(0), format, output};
    return {};
  };
  ScheduledJob job = stored(j);
  run(job);
  EXPECT_EQ(seen, (std::vector<std::string>{"alice", "alice-secret", "INBOX", "eml", "/out"}));
  EXPECT_EQ(app_.notifications(),
            (Pairs{{"Scheduled Task Started", "Background export for alice has begun."},
                   {"Scheduled Export Completed", "Backup for alice finished successfully."}}));
  EXPECT_EQ(load_schedules(tmp_.path()).jobs.at(0).last_status, "Success");

  services_.export_run = [](AppHandle*, AccountConfig, std::vector<std::string>, std::string,
                            std::string, FilterSettings, std::shared_ptr<ControlByte>,
                            ProgressManager) -> Status {
    return err("Sidecar failed to start: no ready line within 30 s");
  };
  run(job);
  // Each run adds one notification before it starts and one when it ends, and one event per
  // outcome. So this second run's export-error is event 1, after the first run's
  // schedules-updated, and its failure notice is notification 3.
  EXPECT_EQ(
      app_.events().at(1),
      (std::pair<std::string, std::string>{
          "export-error",
          "\"Scheduled Export Failed: Sidecar failed to start: no ready line within 30 s\""}));
  EXPECT_EQ(app_.notifications().at(3),
            (std::pair<std::string, std::string>{
                "Scheduled Export Failed",
                "Account: alice\nError: Sidecar failed to start: no ready line within 30 s"}));
  EXPECT_EQ(load_schedules(tmp_.path()).jobs.at(0).last_status, "Failed");

  // A server's Latin-1 words in the error reach the pages and the desktop as UTF-8.
  services_.export_run = [](AppHandle*, AccountConfig, std::vector<std::string>, std::string,
                            std::string, FilterSettings, std::shared_ptr<ControlByte>,
                            ProgressManager) -> Status { return err("Login failed: NO caf\xe9"); };
  run(job);
  // The byte 0xE9 is not valid UTF-8 and arrives as the replacement character U+FFFD, encoded EF
  // BF BD.
  EXPECT_EQ(app_.events().at(3).second,
            "\"Scheduled Export Failed: Login failed: NO caf\xEF\xBF\xBD\"");
  EXPECT_EQ(app_.notifications().at(5).second,
            "Account: alice\nError: Login failed: NO caf\xEF\xBF\xBD");
}

TEST_F(JobRun, BookkeepingTouchesOnlyTheFirstStoredJobOfItsId) {
  json j = test::page_migration_job("twice", "0 0 9 * * *");
  j["target_config"] = nullptr;
  ScheduledJob job = stored(j);
  // A second record with the same id, left alone by the run.
  stored(j);
  stored(test::page_migration_job("other", "0 0 9 * * *"));
  run(job);
  auto jobs = load_schedules(tmp_.path()).jobs;
  EXPECT_EQ(jobs[0].last_status, "Failed");
  EXPECT_EQ(jobs[1].last_status, std::nullopt);
  EXPECT_EQ(jobs[2].last_status, std::nullopt);

  // Removed while it ran: nothing stored, nothing emitted.
  ASSERT_TRUE(save_schedules(tmp_.path(), {}).ok());
  run(job);
  // Still one, from the first run: a run whose job is no longer stored emits no schedules-updated.
  EXPECT_EQ(app_.count("schedules-updated"), 1u);
  EXPECT_TRUE(load_schedules(tmp_.path()).jobs.empty());
}

TEST_F(JobRun, RunsWaitWhileAnotherRunIsGoing) {
  json j = test::page_migration_job("w", "0 0 9 * * *");
  j["target_config"] = nullptr;
  ScheduledJob job = stored(j);
  // A run started elsewhere is going, paused by the user.
  services_.progress.progress->update([](MigrationProgress& p) { p.is_running = true; });
  services_.migration.control->set(Control::Paused);
  JobRunner runner(services_);
  EXPECT_TRUE(runner.enqueue(job));
  EXPECT_FALSE(runner.enqueue(job));  // one waiting run per job
  // Gives the runner time to poll the slot several times. No notification and the untouched Paused
  // control show that the job did not start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(app_.notifications().empty());
  EXPECT_EQ(services_.migration.control->get(), Control::Paused);

  // That run ends: the waiting one runs, once.
  services_.progress.progress->update([](MigrationProgress& p) { p.is_running = false; });
  EXPECT_TRUE(test::eventually([&] { return app_.count("schedules-updated") == 1; }));
  runner.shutdown();
  // Only the Started notification: the run fails for want of a target and sends no second notice
  // here.
  EXPECT_EQ(app_.notifications().size(), 1u);
  EXPECT_FALSE(services_.progress.progress->get().is_running);
}

TEST_F(JobRun, ShutdownDropsWaitingRuns) {
  services_.progress.progress->update([](MigrationProgress& p) { p.is_running = true; });
  JobRunner runner(services_);
  EXPECT_TRUE(runner.enqueue(test::job_from(test::page_migration_job("a", "0 0 9 * * *"))));
  auto begun = std::chrono::steady_clock::now();
  runner.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // After shutdown the runner accepts no more jobs. The job queued behind the busy slot was
  // dropped, since no notification was sent.
  EXPECT_FALSE(runner.enqueue(test::job_from(test::page_migration_job("b", "0 0 9 * * *"))));
  EXPECT_TRUE(app_.notifications().empty());
}

}  // namespace
}  // namespace qo
