// run_export end to end: the headless driver, the real dispatcher and the real converter beside
// it, writing eml files from the private Dovecot.
#include <gtest/gtest.h>

#include <algorithm>

#include "dovecot_fixture.h"
#include "export_test_support.h"
#include "run_invoke.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

TEST(ExportInvoke, EmlFilesHoldTheSourceMessagesByteForByte) {
  const test::Dovecot& dovecot = test::dovecot();
  dovecot.remove_all_mail("alice");
  std::vector<std::string> messages = {
      test::sample_message("one", "<1@x>", "caf\xC3\xA9\r\n"),
      test::sample_message("two", "", "line\r\n.\r\nFrom the start\r\n"),
      test::sample_message("three")};
  dovecot.seed("alice", "INBOX", messages[0]);
  dovecot.seed("alice", "INBOX", messages[1]);
  dovecot.seed("alice", "Lists/dev", messages[2]);
  test::TempFolder root;
  const fs::path out = root.path() / "out";

  AccountConfig source = dovecot.account("alice");
  nlohmann::json args = {{"sourceServer", source.server},
                         {"sourcePort", source.port},
                         {"sourceUser", source.user},
                         {"sourcePass", source.pass},
                         {"sourceSsl", false},
                         {"folders", {"INBOX", "Lists/dev"}},
                         {"format", "eml"},
                         {"outputPath", out.string()},
                         {"filters", test::plain_filters_json()}};
  args["filters"]["sourceUser"] = "alice";
  args["filters"]["targetPath"] = out.string();
  test::ProgramRun run = test::run_program(QO_INVOKE, {"run_export", args.dump()},
                                           {{"XDG_DATA_HOME", (root.path() / "data").string()}});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find(R"(EVENT migration-progress {"current":3,"total":3,"folder":"Lists/dev")"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 8), "OK null\n") << run.out;

  // The converter finishes on its own after the command answered.
  auto eml_files = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".eml")
        found.push_back(test::read_file(it->path()));
    std::sort(found.begin(), found.end());
    return found;
  };
  std::sort(messages.begin(), messages.end());
  EXPECT_TRUE(test::eventually([&] { return eml_files() == messages; }));
  EXPECT_EQ(eml_files(), messages);
}

}  // namespace
}  // namespace qo
