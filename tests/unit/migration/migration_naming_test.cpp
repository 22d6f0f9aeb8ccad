#include <gtest/gtest.h>

#include "migration/migration.h"

namespace qo {
namespace {

TEST(MigrationNaming, TargetFolderFollowsTheTreeOption) {
  EXPECT_EQ(target_folder_name("Archive", "INBOX", true), "Archive/INBOX");
  EXPECT_EQ(target_folder_name("Archive", "Work/2024", true), "Archive/Work/2024");
  EXPECT_EQ(target_folder_name("", "INBOX", true), "INBOX");
  EXPECT_EQ(target_folder_name("Archive", "INBOX", false), "Archive");
  EXPECT_EQ(target_folder_name("Label", "virtual_calendar", true), "Label/virtual_calendar");
}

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
