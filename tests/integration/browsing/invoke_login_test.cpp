// login_imap end to end through the headless driver: the real dispatcher, command table and
// argument reading, against the private Dovecot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <string>

#include "dovecot_fixture.h"
#include "run_invoke.h"

namespace qo {
namespace {

// A good login must answer every seeded folder with its message count and delimiter, and a wrong
// password must fail with exit code 1 without the password appearing in the output.
TEST(InvokeLoginImap, AnswersTheFoldersWithCountsAndDelimiters) {
  const test::Dovecot& server = test::dovecot();
  server.seed("bob", "INBOX", test::sample_message("first"));
  server.seed("bob", "Work/Reports", test::sample_message("second"));
  server.seed("bob", "Work/Reports", test::sample_message("third"));
  AccountConfig account = server.account("bob");

  nlohmann::json args = {{"server", account.server}, {"port", account.port},
                         {"user", account.user},     {"pass", account.pass},
                         {"useSsl", false}};
  // XDG_DATA_HOME points under the fixture's own directory, so whatever the program stores during
  // the run is kept there.
  test::ProgramRun run = test::run_program(QO_INVOKE, {"login_imap", args.dump()},
                                           {{"XDG_DATA_HOME", server.dir + "/invoke-data"}});
  ASSERT_EQ(run.code, 0) << run.out;
  // The reply is "OK " followed by a JSON array; rfind with position 0 only matches at the start,
  // so this is a prefix check.
  ASSERT_EQ(run.out.rfind("OK [", 0), 0u) << run.out;
  // substr(3) drops "OK " and leaves the text from "[" on for the parser.
  nlohmann::json folders = nlohmann::json::parse(run.out.substr(3));
  std::map<std::string, nlohmann::json> by_id;
  // Keying by id makes the checks independent of the order in which the server lists folders.
  for (const auto& f : folders) by_id[f["id"].get<std::string>()] = f;
  ASSERT_TRUE(by_id.count("INBOX")) << run.out;
  ASSERT_TRUE(by_id.count("Work/Reports")) << run.out;
  // dump() of a parsed object writes its keys sorted, so this compares the content; the check
  // below reads the raw reply for the order.
  EXPECT_EQ(by_id["Work/Reports"].dump(),
            R"({"count":2,"delimiter":"/","id":"Work/Reports","name":"Work/Reports"})");
  EXPECT_EQ(by_id["INBOX"]["count"], 1);
  // The reply keeps the record's own key order.
  EXPECT_NE(run.out.find(R"({"id":"Work/Reports","name":"Work/Reports","count":2,"delimiter":"/"})"),
            std::string::npos)
      << run.out;

  // Only the password changes; the other fields of the first run's request are reused.
  args["pass"] = "wrong";
  run = test::run_program(QO_INVOKE, {"login_imap", args.dump()},
                          {{"XDG_DATA_HOME", server.dir + "/invoke-data"}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out.rfind("ERR Login failed: No Response: ", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("wrong"), std::string::npos) << "the password must not be echoed";
}

}  // namespace
}  // namespace qo
