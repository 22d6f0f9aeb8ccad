// The folder a batch export gives each account: whatever the address holds, it is one folder
// directly inside the chosen output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "export/export_commands.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

// Every address must become one name directly under out. Slashes, backslashes, NUL and newline
// become "_", as does each dot at the start, so "." and ".." cannot climb. An empty address gives
// "_", bytes that are not UTF-8 become U+FFFD, and long names are cut: 400 dots give 231
// underscores.
TEST(AccountOutputPath, HostileAddressesStayOneFolderInside) {
  struct Case {
    std::string address;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"alice@example.com", "alice@example.com"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"../../etc/passwd", "___.._etc_passwd"},
      {"/root/.ssh", "_root_.ssh"},
      {"a/../../b@example.com", "a_.._.._b@example.com"},
      {"..\\..\\x@example.com", "___.._x@example.com"},
      {".bashrc@example.com", "_bashrc@example.com"},
      {std::string("nul\0/x@example.com", 18), "nul__x@example.com"},
      {"line\nbreak@example.com", "line_break@example.com"},
      {"bad\xff@example.com", "bad\xef\xbf\xbd@example.com"},
      {std::string(400, '.'), std::string(231, '_')},
  };
  const fs::path out = "/home/alice/Backups";
  for (const Case& c : cases) {
    fs::path folder = account_output_path(out.string(), c.address);
    EXPECT_EQ(folder.parent_path(), out) << c.address;
    EXPECT_EQ(folder.filename().string(), c.folder) << c.address;
  }
  // An empty output folder yields an empty path, whatever the address.
  EXPECT_EQ(account_output_path("", "alice@example.com"), "");
}

}  // namespace
}  // namespace qo
