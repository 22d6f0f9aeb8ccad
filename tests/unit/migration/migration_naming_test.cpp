/*
 * Checks target_folder_name, which maps a label and a source folder to a destination folder name,
 * and virtual_folder_candidates, which lists virtual folder names for a server host name. All
 * checks are plain string comparisons.
 */
#include <gtest/gtest.h>

#include "migration/migration.h"

namespace qo {
namespace {

// With the tree option on, label and folder are expected joined by "/", or the folder alone when
// the label is empty. With it off only the label comes back, so every source folder would land in
// one target.
TEST(MigrationNaming, TargetFolderFollowsTheTreeOption) {
  EXPECT_EQ(target_folder_name("Archive", "INBOX", true), "Archive/INBOX");
  EXPECT_EQ(target_folder_name("Archive", "Work/2024", true), "Archive/Work/2024");
  EXPECT_EQ(target_folder_name("", "INBOX", true), "INBOX");
  EXPECT_EQ(target_folder_name("Archive", "INBOX", false), "Archive");
  EXPECT_EQ(target_folder_name("Label", "virtual_calendar", true), "Label/virtual_calendar");
}

// Each case runs with the tree on and off. With it on, the folder is split on the source delimiter
// and rejoined with the target's, and a target delimiter inside a part becomes "_" so it adds no
// level. A missing or empty source delimiter leaves the folder as one part.
TEST(MigrationNaming, PartsAreJoinedWithTheTargetsDelimiter) {
  struct Case {
    const char* label;
    const char* folder;
    std::optional<std::string> source;
    std::string target;
    const char* expected;
  };
  const Case cases[] = {
      {"Archive", "Work/2024", "/", ".", "Archive.Work.2024"},
      {"Archive", "INBOX.Sent.Old", ".", "/", "Archive/INBOX/Sent/Old"},
      {"", "INBOX.Sent", ".", "/", "INBOX/Sent"},
      {"", "Work/2024", "/", ".", "Work.2024"},
      {"A", "x::y", "::", "/", "A/x/y"},             // a delimiter longer than one character
      {"A", "a/b.c", std::nullopt, ".", "A.a/b_c"},  // a flat source: one part, its "." kept out
      {"L", "Rel v1.2", "/", ".", "L.Rel v1_2"},     // the target's delimiter in a part
      {"L", "Rel v1/2", "/", ".", "L.Rel v1.2"},     // ... is not a second level
      {"L", "a/b.c", ".", "/", "L/a_b/c"},
      {"L", "x::y", "/", "::", "L::x_y"},
      {"A", "a/b", "", ".", "A.a/b"},                       // an empty delimiter counts as none
      {"A", "/lead//twice/", "/", ".", "A..lead..twice."},  // empty parts are kept
      {"Label", "virtual_calendar", std::nullopt, ".", "Label.virtual_calendar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_folder_name(c.label, c.folder, true, c.source, c.target), c.expected)
        << c.label << " + " << c.folder;
    EXPECT_EQ(target_folder_name(c.label, c.folder, false, c.source, c.target), c.label);
  }
}

// office365.example still gets four names, so a host need not be one of the other listed servers
// to match.
TEST(MigrationNaming, VirtualFoldersOfEachProvider) {
  using V = std::vector<std::string>;
  const V three = {"virtual_calendar", "virtual_contacts", "virtual_tasks"};
  const V four = {"virtual_calendar", "virtual_contacts", "virtual_tasks", "virtual_journals"};
  EXPECT_EQ(virtual_folder_candidates("outlook.office365.com"), four);
  EXPECT_EQ(virtual_folder_candidates("imap-mail.outlook.com"), four);
  EXPECT_EQ(virtual_folder_candidates("office365.example"), four);
  EXPECT_EQ(virtual_folder_candidates("imap.gmail.com"), three);
  EXPECT_EQ(virtual_folder_candidates("imap.google.com"), three);
  EXPECT_EQ(virtual_folder_candidates("imap.zoho.eu"), V{});
  EXPECT_EQ(virtual_folder_candidates("IMAP.GMAIL.COM"), V{});  // case-sensitive
}

}  // namespace
}  // namespace qo
