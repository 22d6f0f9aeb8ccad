// The fake provider as a separate process (as tests that run the command-line tool use it):
// canned replies from a JSON file, its port on standard output, requests logged as JSON lines.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_provider.h"
#include "imap_service/oauth.h"

// environ is the POSIX process environment; passing it to posix_spawn gives the child the same
// variables as this test.
extern char** environ;

namespace qo {
namespace {

TEST(FakeProviderProcess, ServesCannedRepliesAndLogsRequests) {
  namespace fs = std::filesystem;
  // The directory name carries this process's id, so two test runs on one machine do not share a
  // replies file or a request log.
  fs::path dir = fs::temp_directory_path() / ("qo-fake-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream replies(dir / "replies.json");
    replies << R"([{"method":"POST","path":"/token","status":200,
                    "body":{"access_token":"from-process"}}])";
  }
  // in feeds the child's standard input and out carries its standard output; the child gets in[0]
  // and out[1] as descriptors 0 and 1.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child closes the pipe ends it does not use. If it kept its own copy of in[1] open, its
  // standard input would never reach end-of-file.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe = QO_FAKE_PROVIDER_EXE;
  std::string replies = (dir / "replies.json").string();
  std::string log = (dir / "requests.jsonl").string();
  char* argv[] = {exe.data(), replies.data(), log.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  // The port is read one byte at a time up to the first newline. If the child exits without
  // printing, read returns 0 and port stays empty.
  std::string port;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') port += ch;
  ASSERT_FALSE(port.empty());

  {
    // Only inside this block do Google token requests go to the child.
    test::ScopedEnv env("QO_GOOGLE_OAUTH_BASE_URL", "http://127.0.0.1:" + port);
    AccountConfig a;
    a.server = "imap.gmail.com";
    a.client_id = "cid";
    a.refresh_token = "rt";
    auto r = refresh_access_token(a);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(a.pass, "from-process");
  }
  ::close(in[1]);  // standard input closed: the process ends
  int status = 0;
  // After standard input is closed the child is reaped here, and it must have exited with status
  // 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);

  // The log is read only after the child has exited. Its first line is the refresh request, with
  // the form fields in the order client_id, refresh_token, grant_type.
  std::ifstream logged(log);
  std::string line;
  ASSERT_TRUE(std::getline(logged, line));
  auto req = nlohmann::json::parse(line);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/token");
  EXPECT_EQ(req["body"], "client_id=cid&refresh_token=rt&grant_type=refresh_token");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qo
