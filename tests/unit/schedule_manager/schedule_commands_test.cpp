#include "schedule_manager/schedule_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "keyring_fixture.h"
#include "schedule_manager/job_secrets.h"
#include "schedule_manager/schedule_file.h"
#include "schedule_manager/schedule_manager.h"
#include "schedule_test_support.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ScheduleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.app = &app_;
    for (auto& spec : schedule_commands()) specs_.emplace(spec.name, spec);
  }
  // Adding jobs stores their secrets: the commands' tests get a private keyring.
  void start() {
    ASSERT_TRUE(test::private_keyring().ok()) << "no private keyring";
    start_job_scheduler(ctx_, dir(), false);
  }
  fs::path dir() const { return tmp_.path() / "schedule"; }
  Result<std::string> call(const std::string& name, json args = json::object()) {
    CommandArgs a(name, std::move(args));
    CommandCall c{ctx_, "main"};
    return specs_.at(name).fn(a, c);
  }
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& job : load_schedules(dir()).jobs) ids.push_back(job.id);
    return ids;
  }
  CronScheduler& scheduler() { return *schedule_manager_of(ctx_)->scheduler; }

  test::TempDir tmp_;
  test::RecordingApp app_;
  AppContext ctx_;
  std::map<std::string, CommandSpec> specs_;
};

TEST_F(ScheduleCommands, TableAndRunModes) {
  ASSERT_EQ(specs_.size(), 3u);
  for (const auto& [name, spec] : specs_) EXPECT_EQ(spec.mode, RunMode::Task) << name;
}

TEST_F(ScheduleCommands, BeforeTheSchedulerStartsEachCommandSaysSo) {
  const std::pair<const char*, json> calls[] = {
      {"get_scheduled_jobs", json::object()},
      {"add_scheduled_job", {{"job", test::page_migration_job("a", "0 0 9 * * *")}}},
      {"remove_scheduled_job", {{"id", "a"}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = call(name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), std::string("command ") + name +
                             " cannot use `state`: the job scheduler has not started");
  }
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ScheduleCommands, AddListAndReplace) {
  start();
  EXPECT_EQ(*call("get_scheduled_jobs"), "[]");
  ASSERT_EQ(*call("add_scheduled_job", {{"job", test::page_migration_job("a", "0 0 9 * * *")}}),
            "null");
  ASSERT_EQ(*call("add_scheduled_job", {{"job", test::page_migration_job("b", "0 0 9 * * *")}}),
            "null");
  // The same id again: one record, now last, and one registration, the new one.
  ASSERT_EQ(*call("add_scheduled_job", {{"job", test::page_migration_job("a", "0 0 7 1 1 *")}}),
            "null");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(scheduler().ids(), (std::vector<std::string>{"a", "b"}));
  auto next = scheduler().next_time("a");
  ASSERT_TRUE(next.has_value());
  std::tm tm{};
  localtime_r(&*next, &tm);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 7);

  auto listed = json::parse(*call("get_scheduled_jobs"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["cron_expression"], "0 0 7 1 1 *");
  EXPECT_EQ(listed[1]["last_run"], nullptr);
}

TEST_F(ScheduleCommands, InvalidJobsAreRefusedBeforeAnythingIsStored) {
  start();
  auto bad_cron =
      call("add_scheduled_job", {{"job", test::page_migration_job("a", "0 60 * * * *")}});
  ASSERT_FALSE(bad_cron.ok());
  EXPECT_EQ(bad_cron.error(), "Invalid cron expression: minutes field: 60 is out of range 0-59");

  json no_filters = test::page_migration_job("a", "0 0 9 * * *");
  no_filters.erase("filters");
  auto bad_job = call("add_scheduled_job", {{"job", no_filters}});
  ASSERT_FALSE(bad_job.ok());
  EXPECT_NE(bad_job.error().find("add_scheduled_job"), std::string::npos) << bad_job.error();
  EXPECT_NE(bad_job.error().find("filters"), std::string::npos) << bad_job.error();

  EXPECT_FALSE(fs::exists(dir() / "schedules.json"));
  EXPECT_TRUE(scheduler().ids().empty());
}

TEST_F(ScheduleCommands, RemoveEndsOnlyThatRegistration) {
  start();
  for (const char* id : {"a", "b", "c"})
    ASSERT_EQ(*call("add_scheduled_job", {{"job", test::page_migration_job(id, "0 0 9 * * *")}}),
              "null");
  auto b_next = scheduler().next_time("b");
  EXPECT_EQ(*call("remove_scheduled_job", {{"id", "a"}}), "null");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(scheduler().ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(scheduler().next_time("b"), b_next);

  // An id that is not stored: the file is rewritten unchanged, the answer is null.
  fs::remove(dir() / "schedules.json");
  EXPECT_EQ(*call("remove_scheduled_job", {{"id", "zzz"}}), "null");
  EXPECT_EQ(test::read_file(dir() / "schedules.json"), "{\n  \"jobs\": []\n}");

  auto no_id = call("remove_scheduled_job", {{"id", 7}});
  EXPECT_FALSE(no_id.ok());
}

// The accounts' secrets live in the keyring: never in the file, the pages' list or the
// registration, and they go with the job.
TEST_F(ScheduleCommands, SecretsAreKeptInTheKeyringOnly) {
  start();
  json page_job = test::page_migration_job("a", "0 0 9 * * *");
  page_job["source_config"].update({{"tenantId", "common"},
                                    {"clientId", "client-1"},
                                    {"clientSecret", "client-secret-1"},
                                    {"refreshToken", "refresh-token-1"}});
  ASSERT_EQ(*call("add_scheduled_job", {{"job", page_job}}), "null");
  const std::string file = test::read_file(dir() / "schedules.json");
  const std::string listed = *call("get_scheduled_jobs");
  for (const char* secret :
       {"alice-secret", "bob-secret", "client-secret-1", "refresh-token-1", "\"pass\""}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in\n" << file;
    EXPECT_EQ(listed.find(secret), std::string::npos) << secret << " in\n" << listed;
  }
  const ScheduledJob stored = load_schedules(dir()).jobs.at(0);
  EXPECT_EQ(stored.source_config["clientId"], "client-1");
  EXPECT_EQ(stored.target_config->at("user"), "bob");
  EXPECT_FALSE(job_holds_secrets(schedule_manager_of(ctx_)->registered.at("a")));
  // What a run signs in with is the job as the page sent it.
  EXPECT_EQ(*job_with_secrets(stored), test::job_from(page_job));

  ASSERT_EQ(*call("remove_scheduled_job", {{"id", "a"}}), "null");
  EXPECT_EQ(*lookup_account_secrets("a", kSourceRole), std::nullopt);
  EXPECT_EQ(*lookup_account_secrets("a", kTargetRole), std::nullopt);

  // A job an earlier build stored whole is listed without its secrets all the same.
  ScheduleConfig old;
  old.jobs.push_back(test::job_from(test::page_migration_job("old", "0 0 9 * * *")));
  ASSERT_TRUE(save_schedules(dir(), old).ok());
  auto old_listed = json::parse(*call("get_scheduled_jobs"));
  EXPECT_EQ(old_listed[0]["source_config"],
            (json{{"server", "127.0.0.1"}, {"port", 1}, {"user", "alice"}, {"useSsl", false}}));
  EXPECT_FALSE(old_listed[0]["target_config"].contains("pass"));
}

// A file an earlier build wrote with the secrets in it: at start they move into the keyring and
// the file is rewritten without them; the jobs sign in as before.
TEST_F(ScheduleCommands, StartUpMovesSecretsOfAnOldFileIntoTheKeyring) {
  ScheduleConfig old;
  for (const char* id : {"a", "b"})
    old.jobs.push_back(test::job_from(test::page_migration_job(id, "0 0 9 * * *")));
  old.jobs[1].target_config.reset();  // an export: one account
  old.jobs[1].source_config["pass"] = "b-secret";
  ASSERT_TRUE(save_schedules(dir(), old).ok());
  start();

  const std::string file = test::read_file(dir() / "schedules.json");
  for (const char* secret : {"alice-secret", "bob-secret", "b-secret", "\"pass\""})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in\n" << file;
  const auto stored = load_schedules(dir()).jobs;
  ASSERT_EQ(stored.size(), 2u);
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i], job_without_secrets(old.jobs[i]));
    EXPECT_EQ(*job_with_secrets(stored[i]), old.jobs[i]);
    EXPECT_FALSE(job_holds_secrets(schedule_manager_of(ctx_)->registered.at(stored[i].id)));
  }
}

TEST_F(ScheduleCommands, StartUpRegistersStoredJobsAndReportsRefusedOnes) {
  ScheduleConfig stored;
  stored.jobs.push_back(test::job_from(test::page_migration_job("first", "0 0 9 * * *")));
  stored.jobs.push_back(test::job_from(test::page_migration_job("five-fields", "0 9 * * *")));
  // A step past any integer, stored by an older version or by hand: refused, never computed with.
  stored.jobs.push_back(
      test::job_from(test::page_migration_job("overflow", "59/2147483647 * * * * *")));
  stored.jobs.push_back(test::job_from(test::page_migration_job("last", "0 0 10 * * *")));
  ASSERT_TRUE(save_schedules(dir(), stored).ok());

  ::testing::internal::CaptureStderr();
  start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Failed to schedule job five-fields: Invalid cron expression: expected 6 fields "
            "(seconds minutes hours day-of-month month day-of-week), found 5\n"
            "Failed to schedule job overflow: Invalid cron expression: seconds field: step "
            "2147483647 is out of range 1-59\n");
  EXPECT_EQ(scheduler().ids(), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(stored_ids().size(), 4u);  // the refused jobs stay stored

  // Where the jobs are listed, the refused ones say why they never run.
  auto listed = json::parse(*call("get_scheduled_jobs"));
  ASSERT_EQ(listed.size(), 4u);
  std::vector<std::string> errors;
  for (const auto& job : listed) errors.push_back(job.value(kScheduleErrorKey, ""));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "",
                        "Invalid cron expression: expected 6 fields (seconds minutes hours "
                        "day-of-month month day-of-week), found 5",
                        "Invalid cron expression: seconds field: step 2147483647 is out of range "
                        "1-59",
                        ""}));
}

// Two instances of the program on one schedule folder (started side by side when the
// single-instance socket could not be made): a job's time runs it in one of them only, and in the
// other once the first has ended.
TEST(ScheduleInstances, AJobRunsInOneRunningInstanceOnly) {
  test::TempDir tmp;
  std::atomic<int> runs{0};
  auto services = [&] {
    RunServices s;
    s.dir = tmp.path();
    s.export_run = [&](AppHandle*, AccountConfig, std::vector<std::string>, std::string,
                       std::string, FilterSettings, std::shared_ptr<ControlByte>, ProgressManager) {
      ++runs;
      return Status();
    };
    return s;
  };
  json page_job = test::page_migration_job("nightly", "0 0 2 * * *");
  page_job["is_export"] = true;
  page_job["format"] = "eml";
  page_job["output_path"] = (tmp.path() / "out").string();
  const ScheduledJob job = test::job_from(page_job);
  auto first = std::make_unique<ScheduleManager>(services());
  ScheduleManager second(services());

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(schedule_job_callback(*first, job));
  EXPECT_FALSE(schedule_job_callback(second, job));
  EXPECT_TRUE(test::eventually([&] { return runs == 1; }, std::chrono::seconds(60)));
  first.reset();  // the first instance ends, its run done
  EXPECT_TRUE(schedule_job_callback(second, job));
  EXPECT_TRUE(test::eventually([&] { return runs == 2; }, std::chrono::seconds(60)));
  second.runner.shutdown();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(runs, 2);
}

// Another process changes the file while this one fires jobs: within a few watch intervals the
// registrations match what is stored. A run's bookkeeping is no change of its job.
TEST_F(ScheduleCommands, ChangesMadeByAnotherProcessAreRegistered) {
  ASSERT_TRUE(test::private_keyring().ok()) << "no private keyring";
  start_job_scheduler(ctx_, dir(), true, {}, std::chrono::milliseconds(20));
  auto ids_become = [&](std::vector<std::string> want) {
    return test::eventually([&] { return scheduler().ids() == want; }, std::chrono::seconds(30));
  };
  auto store = [&](std::vector<std::pair<const char*, const char*>> jobs) {
    ScheduleConfig config;
    for (auto [id, cron] : jobs)
      config.jobs.push_back(test::job_from(test::page_migration_job(id, cron)));
    ASSERT_TRUE(save_schedules(dir(), config).ok());
  };
  store({{"a", "0 0 9 * * *"}, {"b", "0 0 10 * * *"}});
  ASSERT_TRUE(ids_become({"a", "b"}));
  const auto b_next = scheduler().next_time("b");

  // A changed expression, a removed job, a new one and a refused one, in one write.
  ::testing::internal::CaptureStderr();
  store({{"b", "0 0 11 * * *"}, {"c", "0 0 12 * * *"}, {"d", "*/0 * * * * *"}});
  bool synced = ids_become({"b", "c"});
  // The scheduler lists c as soon as it is added; the same pass then reports d under this lock.
  { std::lock_guard pass_done(schedule_manager_of(ctx_)->registered_mu); }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(synced);
  EXPECT_NE(scheduler().next_time("b"), b_next);
  EXPECT_EQ(err,
            "Failed to schedule job d: Invalid cron expression: seconds field: */0 has no "
            "valid step\n");

  // Only the last run changes: the registration, its next time included, stays.
  const auto c_next = scheduler().next_time("c");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(update_schedules(dir(), [](ScheduleConfig& config) {
                for (auto& job : config.jobs) job.last_status = "Success";
                return true;
              }).ok());
  ASSERT_TRUE(
      call("add_scheduled_job", {{"job", test::page_migration_job("e", "0 0 13 * * *")}}).ok());
  ASSERT_TRUE(ids_become({"b", "c", "e"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more looks at the file
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(scheduler().next_time("c"), c_next);
  EXPECT_EQ(err, "");  // the refused job is not reported again

  fs::remove(dir() / "schedules.json");
  EXPECT_TRUE(ids_become({}));
}

}  // namespace
}  // namespace qo
