// The scheduling commands through build/quorvane-invoke: the schedule folder is the application
// data folder, and the one-shot process fires no job.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "keyring_fixture.h"
#include "run_invoke.h"
#include "schedule_test_support.h"

namespace qo {
namespace {

using nlohmann::json;

TEST(ScheduleInvoke, AddListRemoveInTheDataFolder) {
  ASSERT_TRUE(test::private_keyring().ok()) << "no private keyring";  // the children's too
  test::TempDir home;
  std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_DATA_HOME", (home.path() / "data").string()}, {"HOME", home.path().string()}};
  auto invoke = [&](const std::string& name, const json& args) {
    return test::run_program(QO_INVOKE, {name, args.dump()}, env);
  };
  auto added = invoke("add_scheduled_job", {{"job", test::page_migration_job("a", "* * * * * *")}});
  EXPECT_EQ(added.out, "OK null\n");
  EXPECT_EQ(added.code, 0);
  auto file = home.path() / "data" / "com.quorvane.ostrevan" / "schedules.json";
  ASSERT_TRUE(std::filesystem::exists(file));

  auto listed = invoke("get_scheduled_jobs", json::object());
  ASSERT_EQ(listed.out.rfind("OK [", 0), 0u) << listed.out;
  EXPECT_EQ(json::parse(listed.out.substr(3))[0]["id"], "a");

  auto bad = invoke("add_scheduled_job", {{"job", test::page_migration_job("b", "0 60 * * * *")}});
  EXPECT_EQ(bad.out, "ERR Invalid cron expression: minutes field: 60 is out of range 0-59\n");
  EXPECT_EQ(bad.code, 1);

  EXPECT_EQ(invoke("remove_scheduled_job", {{"id", "a"}}).out, "OK null\n");
  EXPECT_EQ(test::read_file(file), "{\n  \"jobs\": []\n}");
}

// Twenty processes adding a job each at the same moment: every job is stored, since each
// read-modify-write of the file holds the lock all processes share.
TEST(ScheduleInvoke, ParallelProcessesKeepEveryJob) {
  ASSERT_TRUE(test::private_keyring().ok()) << "no private keyring";
  test::TempDir home;
  std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_DATA_HOME", (home.path() / "data").string()}, {"HOME", home.path().string()}};
  constexpr int kProcesses = 20;
  std::vector<test::ProgramRun> runs(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] {
      json args = {{"job", test::page_migration_job("job-" + std::to_string(i), "0 0 9 * * *")}};
      runs[i] = test::run_program(QO_INVOKE, {"add_scheduled_job", args.dump()}, env);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(runs[i].out, "OK null\n") << i;

  auto listed = test::run_program(QO_INVOKE, {"get_scheduled_jobs", "{}"}, env);
  ASSERT_EQ(listed.out.rfind("OK [", 0), 0u) << listed.out;
  std::set<std::string> ids;
  for (const auto& job : json::parse(listed.out.substr(3))) ids.insert(job["id"]);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcesses));
}

// Without a Secret Service a job cannot be scheduled, and nothing of it is written; the rest of
// the program works as before.
TEST(ScheduleInvoke, WithoutAKeyringNothingIsScheduled) {
  test::TempDir home;
  std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"HOME", home.path().string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}};
  auto invoke = [&](const std::string& name, const json& args) {
    return test::run_program(QO_INVOKE, {name, args.dump()}, env);
  };
  auto refused =
      invoke("add_scheduled_job", {{"job", test::page_migration_job("a", "0 0 9 * * *")}});
  EXPECT_EQ(refused.out.rfind("ERR The system keyring is not available: ", 0), 0u) << refused.out;
  EXPECT_EQ(refused.out.find("secret"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.code, 1);
  auto folder = home.path() / "data" / "com.quorvane.ostrevan";
  EXPECT_FALSE(std::filesystem::exists(folder / "schedules.json"));
  EXPECT_EQ(invoke("get_scheduled_jobs", json::object()).out, "OK []\n");

  // A file an earlier build wrote with the secrets in it stays as it is, and one line of the log
  // says why.
  std::filesystem::create_directories(folder);
  const json old = {{"jobs", {test::page_migration_job("old", "0 0 9 * * *")}}};
  test::write_file(folder / "schedules.json", old.dump(2));
  auto listed = invoke("get_scheduled_jobs", json::object());
  EXPECT_EQ(test::read_file(folder / "schedules.json"), old.dump(2));
  EXPECT_EQ(listed.out.rfind("OK [{\"id\":\"old\"", 0), 0u) << listed.out;
  EXPECT_EQ(listed.out.find("secret"), std::string::npos) << listed.out;
  const std::string log = test::read_file(folder / "logs" / "Quorvane-Ostrevan.log");
  const std::string warning =
      "Scheduled jobs keep their sign-ins in schedules.json for now: The system keyring is not "
      "available: ";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;

  // Removing a job takes it out of the file either way; only a job whose secrets are in the
  // keyring then answers that they could not be removed.
  struct Removal {
    bool holds_secrets;
    std::string answer;
  };
  const Removal removals[] = {
      {true, "OK null\n"},
      {false,
       "ERR The job was removed, but not its sign-in: The system keyring is not available: "},
  };
  for (const auto& r : removals) {
    json stored = test::page_migration_job("gone", "0 0 9 * * *");
    if (!r.holds_secrets) {
      stored["source_config"].erase("pass");
      stored["target_config"].erase("pass");
    }
    test::write_file(folder / "schedules.json", json({{"jobs", {stored}}}).dump(2));
    auto removed = invoke("remove_scheduled_job", {{"id", "gone"}});
    EXPECT_EQ(removed.out.substr(0, r.answer.size()), r.answer) << removed.out;
    EXPECT_EQ(test::read_file(folder / "schedules.json"), "{\n  \"jobs\": []\n}");
  }
}

}  // namespace
}  // namespace qo
