// run_migration end to end through the headless driver: the real dispatcher and command table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "filters_json.h"
#include "mail_server.h"
#include "run_args.h"
#include "run_invoke.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;

TEST(MigrationInvoke, CopiesOneAccountIntoAnother) {
  MailServer& server = MailServer::get();
  // Both accounts are reset so that mail or folders left by other tests do not change the counts
  // checked below.
  server.reset("alice");
  server.reset("carol");
  server.seed("alice", "INBOX", make_message("one"));
  // A nested second folder makes the total two and shows that the folder path is kept under the
  // label.
  server.seed("alice", "Lists/dev", make_message("two"));
  test::TempDir data_dir("qo-miginvoke");
  const fs::path& data = data_dir.path();

  nlohmann::json args =
      test::migration_run_args(server.account("alice"), server.account("carol"), {}, "Old mail",
                               test::filters_json({{"removeDuplicates", true},
                                                   {"excludeEmptyFolders", true},
                                                   {"dateFrom", nullptr},
                                                   {"dateTo", nullptr},
                                                   {"deltaMigration", true},
                                                   {"sourceUser", "alice"},
                                                   {"targetUser", "carol"},
                                                   {"targetPath", nullptr}}));
  // XDG_DATA_HOME points into the temporary directory, so the history file the run writes can be
  // found there afterwards.
  test::ProgramRun run = test::run_program(QO_INVOKE, {"run_migration", args.dump()},
                                           {{"XDG_DATA_HOME", data.string()}});
  const std::string& out = run.out;
  EXPECT_EQ(run.code, 0) << out;

  // Only the start of the progress event is matched, because the line goes on after the total.
  EXPECT_NE(out.find("EVENT migration-progress {\"current\":2,\"total\":2,"), std::string::npos)
      << out;
  // The output must end with exactly these 8 characters: the command's reply line with no result.
  EXPECT_EQ(out.substr(out.size() - 8), "OK null\n") << out;
  // With the folder tree kept, each source folder lands under the label "Old mail" with its own
  // path.
  EXPECT_EQ(server.read("carol", "Old mail/INBOX").size(), 1u);
  EXPECT_EQ(server.read("carol", "Old mail/Lists/dev").size(), 1u);
  bool history = false;
  // The history file may sit in any subdirectory, so the whole tree is searched.
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.path().filename() == "migration_history.json") history = true;
  EXPECT_TRUE(history);
}

}  // namespace
}  // namespace qo
