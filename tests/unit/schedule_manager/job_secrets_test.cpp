/*
 * Tests how job secrets are split from account configs and kept in a private keyring.
 * take_account_secrets moves pass, clientSecret and refreshToken out of an account object.
 * job_without_secrets and job_with_secrets strip a ScheduledJob and fill it again. The store,
 * lookup and remove calls act on keyring items keyed by job id and role. The keyring tests fail in
 * SetUp when no private keyring is available.
 */
#include "schedule_manager/job_secrets.h"

#include <gtest/gtest.h>

#include "keyring_fixture.h"
#include "schedule_test_support.h"

namespace qo {
namespace {

using nlohmann::json;

TEST(AccountSecrets, OnlyTheSecretMembersAreTakenOut) {
  struct Case {
    json account, rest, secrets;
  };
  const Case cases[] = {
      {{{"user", "a"}, {"pass", "p"}, {"port", 993}},
       {{"user", "a"}, {"port", 993}},
       {{"pass", "p"}}},
      {{{"user", "a"},
        {"pass", "token"},
        {"clientId", "c"},
        {"tenantId", "t"},
        {"clientSecret", "cs"},
        {"refreshToken", "rt"}},
       {{"user", "a"}, {"clientId", "c"}, {"tenantId", "t"}},
       {{"pass", "token"}, {"clientSecret", "cs"}, {"refreshToken", "rt"}}},
      // Present is enough, whatever the value: an empty or odd one is still not written out.
      {{{"user", "a"}, {"pass", ""}, {"refreshToken", nullptr}},
       {{"user", "a"}},
       {{"pass", ""}, {"refreshToken", nullptr}}},
      {{{"user", "a"}}, {{"user", "a"}}, json::object()},
      {nullptr, nullptr, json::object()},
      {"text", "text", json::object()},
  };
  // For each case, has_account_secrets must agree with whether there is anything to take. Taking
  // must return exactly the secret members and leave the rest, and nothing secret may remain
  // afterwards. Null and string accounts give an empty object and stay unchanged.
  for (const auto& c : cases) {
    json account = c.account;
    EXPECT_EQ(has_account_secrets(account), !c.secrets.empty()) << c.account;
    EXPECT_EQ(take_account_secrets(account), c.secrets) << c.account;
    EXPECT_EQ(account, c.rest) << c.account;
    EXPECT_FALSE(has_account_secrets(account)) << c.account;
  }
}

TEST(AccountSecrets, JobWithoutSecretsKeepsEverythingElse) {
  ScheduledJob job = test::job_from(test::page_migration_job("a", "0 0 9 * * *"));
  EXPECT_TRUE(job_holds_secrets(job));
  ScheduledJob bare = job_without_secrets(job);
  EXPECT_FALSE(job_holds_secrets(bare));
  EXPECT_EQ(bare.source_config,
            (json{{"server", "127.0.0.1"}, {"port", 1}, {"user", "alice"}, {"useSsl", false}}));
  EXPECT_FALSE(bare.target_config->contains("pass"));
  // With both configs put back the jobs compare equal, so stripping touched nothing but the
  // configs.
  bare.source_config = job.source_config;
  bare.target_config = job.target_config;
  EXPECT_EQ(bare, job);
}

class KeyringSecrets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::private_keyring().ok()) << "no private keyring"; }
};

TEST_F(KeyringSecrets, StoreLookUpReplaceAndRemove) {
  // Quotes, a backslash and non-ASCII letters must survive the store and lookup round trip
  // unchanged.
  const json first = {{"pass", "p1 \"quoted\" \\ ünï"}, {"refreshToken", "r1"}};
  ASSERT_TRUE(store_account_secrets("job 1", kSourceRole, first).ok());
  ASSERT_TRUE(store_account_secrets("job 1", kTargetRole, {{"pass", "t1"}}).ok());
  ASSERT_TRUE(store_account_secrets("job 2", kSourceRole, {{"pass", "other"}}).ok());
  EXPECT_EQ(*lookup_account_secrets("job 1", kSourceRole), first);
  EXPECT_EQ(*lookup_account_secrets("job 1", kTargetRole), json({{"pass", "t1"}}));

  // Stored again: the item is replaced, not doubled.
  ASSERT_TRUE(store_account_secrets("job 1", kSourceRole, {{"pass", "p2"}}).ok());
  EXPECT_EQ(*lookup_account_secrets("job 1", kSourceRole), json({{"pass", "p2"}}));

  ASSERT_TRUE(remove_job_secrets("job 1").ok());
  // The lookup result, once dereferenced, is an optional: nullopt means no item is stored for that
  // id and role.
  EXPECT_EQ(*lookup_account_secrets("job 1", kSourceRole), std::nullopt);
  EXPECT_EQ(*lookup_account_secrets("job 1", kTargetRole), std::nullopt);
  // Removal goes by job id, so another job's items stay.
  EXPECT_EQ(*lookup_account_secrets("job 2", kSourceRole), json({{"pass", "other"}}));
  // Nothing to remove is no failure.
  EXPECT_TRUE(remove_job_secrets("job 1").ok());
  // "job" is a prefix of "job 1" but does not match its items.
  EXPECT_EQ(*lookup_account_secrets("job", kSourceRole), std::nullopt);
}

TEST_F(KeyringSecrets, StoredJobSignsInWithTheItemsSecrets) {
  ScheduledJob job = test::job_from(test::page_migration_job("a", "0 0 9 * * *"));
  ASSERT_TRUE(store_job_secrets(job).ok());
  ScheduledJob stored = job_without_secrets(job);
  auto filled = job_with_secrets(stored);
  ASSERT_TRUE(filled.ok()) << filled.error();
  // Stripping and then filling from the keyring gives back the original job exactly.
  EXPECT_EQ(*filled, job);

  // A job of an earlier build signs in with its own secrets, whatever the keyring holds.
  ScheduledJob old = job;
  old.source_config["pass"] = "written in the file";
  EXPECT_EQ(job_with_secrets(old)->source_config["pass"], "written in the file");

  // Stored again without a target: the target's item goes.
  ScheduledJob export_job = job;
  // A job with no target stores only a source item, and storing it deletes the target item stored
  // before.
  export_job.target_config.reset();
  ASSERT_TRUE(store_job_secrets(export_job).ok());
  EXPECT_EQ(*lookup_account_secrets("a", kTargetRole), std::nullopt);
  auto missing = job_with_secrets(stored);
  ASSERT_FALSE(missing.ok());
  // The stripped job still has a target whose secrets are now in no item, so filling fails with
  // the sign-in text.
  EXPECT_EQ(missing.error(), kSignInNotStoredText);

  ASSERT_TRUE(remove_job_secrets("a").ok());
  stored.target_config.reset();
  missing = job_with_secrets(stored);
  ASSERT_FALSE(missing.ok());
  // With no target and the source item removed, filling fails with the same text.
  EXPECT_EQ(missing.error(),
            "The sign-in of this scheduled job is no longer stored; remove the job and schedule "
            "it again");
}

}  // namespace
}  // namespace qo
