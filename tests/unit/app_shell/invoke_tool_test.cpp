// quorvane-invoke as later tests and scripts use it: one command, its answer line, its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace qo {
namespace {

struct ToolRun {
  std::string out;
  int code;
};

// Runs the tool with private folders; arguments are passed through a shell with single quotes.
ToolRun invoke(const std::string& args, const std::filesystem::path& home) {
  std::string cmd = "env HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                    "' " + QO_INVOKE_BINARY + " " + args + " 2>/dev/null";
  ToolRun r{"", -1};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(InvokeTool, PrintsOneAnswerLineAndExitsByOutcome) {
  test::TempDir tmp;
  struct Case {
    std::string args;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {"minimize_to_tray", "OK null\n", 0},
      {"exit_app '{}'", "OK null\n", 0},
      {"close_splashscreen '{\"ignored\":1}'", "OK null\n", 0},
      {"no_such_command", "ERR command no_such_command not found\n", 1},
      {"'exit_app '", "ERR command exit_app  not found\n", 1},
      {"minimize_to_tray 'not json'", "", 2},
      {"", "", 2},
  };
  for (const auto& c : cases) {
    ToolRun r = invoke(c.args, tmp.path());
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.code, c.code) << c.args;
  }
}

}  // namespace
}  // namespace qo
