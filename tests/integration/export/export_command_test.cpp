// run_export and detect_thunderbird_path as the command table runs them: arguments, the control
// byte, and the converter found beside this test program (the scripted fake, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "dovecot_fixture.h"
#include "export/export_commands.h"
#include "export_test_support.h"
#include "fake_provider.h"
#include "run_args.h"

namespace qo {
namespace {

using nlohmann::json;

// Fixture that runs export commands the way the command table would, using a temporary root as the
// data folder and a recording app that captures events.
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.data_dir = root_.path() / "data";
    ctx_.app = &app_;
    // Indexes every exported command spec by name so that call() can look each one up; a later
    // entry with the same name replaces an earlier one.
    for (auto& entry : export_commands()) specs_[entry.name] = entry;
  }

  // Wraps the JSON arguments and a call context named "main", then invokes the spec's function;
  // specs_.at throws for a name that export_commands() did not provide.
  Result<std::string> call(const std::string& name, json args = json::object()) {
    CommandArgs a(name, std::move(args));
    CommandCall c{ctx_, "main"};
    return specs_.at(name).fn(a, c);
  }

  // Builds valid run_export arguments for INBOX in eml format, written under root/out. Each case
  // edits these arguments to make one field bad.
  json export_args(const AccountConfig& source) {
    json args = test::export_run_args(source, {"INBOX"}, "eml", (root_.path() / "out").string(),
                                      test::plain_filters_json());
    // A JSON null is sent for the tenant key, so the arguments also cover the case of an explicit
    // null.
    args["sourceTenantId"] = nullptr;
    return args;
  }

  test::TempDir root_;
  test::RecordingApp app_;
  AppContext ctx_;
  std::map<std::string, CommandSpec> specs_;
};

TEST_F(ExportCommands, BadArgumentsChangeNothing) {
  AccountConfig source;
  source.server = "127.0.0.1";
  source.port = 1;
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"no filters", [](json& a) { a.erase("filters"); },
       "command run_export missing required key filters"},
      {"port as text", [](json& a) { a["sourcePort"] = "993"; },
       "invalid args `sourcePort` for command `run_export`: "},
      {"port out of range", [](json& a) { a["sourcePort"] = 70000; },
       "invalid args `sourcePort` for command `run_export`: "},
      {"a filter field missing", [](json& a) { a["filters"].erase("splitSizeBytes"); },
       "invalid args `filters` for command `run_export`: "},
      {"folders not texts", [](json& a) { a["folders"] = {1}; },
       "invalid args `folders` for command `run_export`: "},
  };
  for (const Case& c : cases) {
    // The control byte is reset to Stopped before each case, so the check after the call shows
    // that a rejected call never switched it to running.
    ctx_.migration.control->set(Control::Stopped);
    json args = export_args(source);
    c.change(args);
    auto reply = call("run_export", args);
    ASSERT_FALSE(reply) << c.what;
    // rfind(prefix, 0) returns 0 only when the error starts with the prefix, so any detail after
    // the prefix is allowed.
    EXPECT_EQ(reply.error().rfind(c.want_prefix, 0), 0u) << c.what << ": " << reply.error();
    EXPECT_EQ(ctx_.migration.control->get(), Control::Stopped) << c.what;
    EXPECT_TRUE(app_.events().empty()) << c.what;
    EXPECT_FALSE(ctx_.progress.progress->get().is_running) << c.what;
  }
}

TEST_F(ExportCommands, RunsAfterAnEarlierStopWithTheConverterBesideTheProgram) {
  const test::Dovecot& dovecot = test::dovecot();
  dovecot.remove_all_mail("alice");
  const std::string message = test::sample_message("one");
  dovecot.seed("alice", "INBOX", message);
  // The fake converter reads this script from the path in FAKE_CONVERTER_SCRIPT, which is set on
  // the next line.
  std::ofstream(root_.path() / "script.json")
      << R"([["out", "{\"status\":\"ready\"}"], ["serve"]])";
  test::ScopedEnv script("FAKE_CONVERTER_SCRIPT", (root_.path() / "script.json").string());

  // The control byte starts as Stopped here, so the run must start even though an earlier run was
  // stopped.
  ctx_.migration.control->set(Control::Stopped);
  auto reply = call("run_export", export_args(dovecot.account("alice")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");
  // Waits for the input_closed file to appear before reading received, so the converter's whole
  // input is checked.
  ASSERT_TRUE(
      test::eventually([&] { return std::filesystem::exists(root_.path() / "input_closed"); }));
  std::string received = test::read_file(root_.path() / "received");
  EXPECT_NE(received.find(converter_convert_line(message, "INBOX")), std::string::npos);
  EXPECT_EQ(received.substr(received.size() - kConverterDoneLine.size()), kConverterDoneLine);
}

TEST_F(ExportCommands, DetectThunderbirdPath) {
  test::ScopedEnv home("HOME", root_.path().string());
  auto missing = call("detect_thunderbird_path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Thunderbird folder not found. Is Thunderbird installed?");

  // The profile folder's name contains quotes, so the path from profiles.ini must keep them as
  // they are; the expected result adds Mail/Local Folders to that folder.
  std::filesystem::create_directories(root_.path() / ".thunderbird" / "a \"b\".default");
  std::ofstream(root_.path() / ".thunderbird" / "profiles.ini")
      << "[Profile0]\nPath=a \"b\".default\nDefault=1\n";
  auto found = call("detect_thunderbird_path");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(
      json::parse(*found).get<std::string>(),
      (root_.path() / ".thunderbird" / "a \"b\".default" / "Mail" / "Local Folders").string());
}

}  // namespace
}  // namespace qo
