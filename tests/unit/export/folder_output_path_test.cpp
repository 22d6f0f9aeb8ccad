// The output path an export gives an IMAP folder: its levels as the user reads them, and never
// one output folder for two source folders.
#include "export/folder_output_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/path_part.h"

namespace qo {
namespace {

TEST(FolderOutputPath, LevelsAreSplitAtTheDelimiterAndDecoded) {
  struct Case {
    std::string name;  // as LIST gives it
    std::optional<std::string> delimiter;
    std::string path;
  };
  // The digits: the first 8 hex digits of the SHA-256 of the level's text; names already written
  // by earlier runs are found again by them, so they never change.
  const std::vector<Case> cases = {
      {"INBOX", "/", "INBOX"},
      {"Lists/dev", "/", "Lists/dev"},
      {"A.B", "/", "A.B"},
      {"A_B", "/", "A_B"},
      {"INBOX.Sent.2024", ".", "INBOX/Sent/2024"},
      {"INBOX.Sent", std::nullopt, "INBOX.Sent"},
      {"INBOX.Sent", "", "INBOX.Sent"},
      {"Entw&APw-rfe", "/", "Entw\303\274rfe"},
      {"&BB4EMQQ1BEAENg-", "/", "\xD0\x9E\xD0\xB1\xD0\xB5\xD1\x80\xD0\xB6"},
      {"Sent.&BB4EMQQ1BEAENg-", ".", "Sent/\xD0\x9E\xD0\xB1\xD0\xB5\xD1\x80\xD0\xB6"},
      {"R&-D", "/", "R&D"},
      // Not modified UTF-7 (a bare "&"), or not its canonical form ("A" written encoded): as is.
      {"AT&T", "/", "AT&T"},
      {"&AEE-", "/", "&AEE-"},
      // Levels that cannot be a name as they are.
      {"A\\B", "/", "A_B ~edc09165"},
      {"A/B", ".", "A_B ~998d3ed8"},
      {"Lists.A/B", ".", "Lists/A_B ~998d3ed8"},
      {".hidden", "/", "_hidden ~16924190"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder_output_path(c.name, c.delimiter), c.path);
  }
}

// Names that the sanitised form alone would give one output folder.
TEST(FolderOutputPath, DifferentLevelsNeverShareAPart) {
  const std::string long_name(300, 'x');
  // (Octal escapes: "\001" is U+0001, "\377" a byte that is no UTF-8, "\357\277\275" U+FFFD.)
  const std::vector<std::string> texts = {
      "A_B", "A\\B", "A/B",     "A\001B",        "A\xE2\x80\xAE_B", "_B",     "..B",           ".B",
      "",    "_",    long_name, long_name + "y", long_name + "z",   "A\377B", "A\357\277\275B"};
  std::set<std::string> parts;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string part = distinct_part(text);
    EXPECT_EQ(sanitize_part(part), part);  // a part the converter keeps as it is
    EXPECT_TRUE(parts.insert(part).second) << part;
    EXPECT_EQ(distinct_part(text), part);
  }
}

}  // namespace
}  // namespace qo
