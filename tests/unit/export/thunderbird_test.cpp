// Finding the Thunderbird profile's local folders under a home folder laid out for each case.
#include "export/thunderbird.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary home folder named with "qo-home", in which profiles.ini files and
// profile folders are laid out.
class ThunderbirdHome : public ::testing::Test {
 protected:
  // Creates folders and files (a path ending in "/" is a folder) below the home folder.
  void lay_out(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [path, text] : entries) {
      fs::path p = home_.path() / path;
      // A trailing "/" marks a folder to create; anything else is a file holding the given text.
      if (path.back() == '/') {
        fs::create_directories(p);
        continue;
      }
      fs::create_directories(p.parent_path());
      // Binary mode keeps the CR LF line ends exactly as written in the case.
      std::ofstream(p, std::ios::binary) << text;
    }
  }

  void lay_out_afresh(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Removing and recreating the home folder leaves each case only its own layout, so nothing
    // from an earlier case can be found.
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    lay_out(entries);
  }

  Result<std::string> detect() { return detect_thunderbird_profile(home_.path()); }
  std::string local_folders(const std::string& profile) {
    // A found profile is reported as its "Mail/Local Folders" folder, not the profile folder
    // itself.
    return (home_.path() / profile / "Mail" / "Local Folders").string();
  }

  test::TempDir home_{"qo-home"};
};

// The cases give the lookup order. First comes a Default= line in an Install section whose folder
// exists, trimmed and read through CR LF. Next is the Path= of the Profile section marked
// Default=1, then a folder named with "default", where "xyz.default-release" wins over
// "xyz.Default". The snap and flatpak locations are used when ~/.thunderbird is missing.
TEST_F(ThunderbirdHome, FindsTheDefaultProfile) {
  const std::string tb = ".thunderbird/";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> layout;
    std::string want_profile;  // relative to home; "" for the absolute case below
  };
  const Case cases[] = {
      {"install section, CR LF, blanks",
       {{tb + "profiles.ini",
         "[Install4F96D1932A9F858E]\r\n  Default=abc.default-release \r\n"
         "Locked=1\r\n\r\n[Profile0]\r\nName=x\r\nPath=zzz.other\r\n"
         "Default=1\r\n"},
        {tb + "abc.default-release/", ""},
        {tb + "zzz.other/", ""}},
       tb + "abc.default-release"},
      {"first existing Default= line wins",
       {{tb + "profiles.ini", "[InstallA]\nDefault=missing.default\n[InstallB]\nDefault=b.x\n"},
        {tb + "b.x/", ""}},
       tb + "b.x"},
      {"profile sections only: the Default=1 section's Path=",
       {{tb + "profiles.ini",
         "[Profile1]\nName=a\nPath=one.x\n\n[Profile0]\nName=b\n"
         "IsRelative=1\nPath=two.x\nDefault=1\n"},
        {tb + "one.x/", ""},
        {tb + "two.x/", ""}},
       tb + "two.x"},
      {"no usable line: a folder named with default",
       {{tb + "profiles.ini", "[General]\nStartWithLastProfile=1\n"},
        {tb + "xyz.Default/", ""},
        {tb + "xyz.default-release/", ""}},
       tb + "xyz.default-release"},
      {"the snap's folder when ~/.thunderbird has none",
       {{"snap/thunderbird/common/.thunderbird/profiles.ini", "[Install1]\nDefault=s.default\n"},
        {"snap/thunderbird/common/.thunderbird/s.default/", ""}},
       "snap/thunderbird/common/.thunderbird/s.default"},
      {"the flatpak's folder",
       {{".var/app/org.mozilla.Thunderbird/.thunderbird/profiles.ini",
         "[Profile0]\nPath=f.default\nDefault=1\n"},
        {".var/app/org.mozilla.Thunderbird/.thunderbird/f.default/", ""}},
       ".var/app/org.mozilla.Thunderbird/.thunderbird/f.default"},
  };
  for (const Case& c : cases) {
    lay_out_afresh(c.layout);
    auto found = detect();
    ASSERT_TRUE(found) << c.what << ": " << found.error();
    EXPECT_EQ(*found, local_folders(c.want_profile)) << c.what;
  }
}

TEST_F(ThunderbirdHome, AbsoluteProfilePath) {
  const fs::path elsewhere = home_.path() / "elsewhere" / "p.default";
  // With IsRelative=0 the Path= value is taken as an absolute folder rather than joined to the
  // Thunderbird folder.
  lay_out({{".thunderbird/profiles.ini",
            "[Profile0]\nIsRelative=0\nPath=" + elsewhere.string() + "\nDefault=1\n"},
           {"elsewhere/p.default/", ""}});
  auto found = detect();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (elsewhere / "Mail" / "Local Folders").string());
}

// Each failure has its own message. In the last case the Install Default= names a missing folder,
// p.x's Path= is not in a Default=1 section, and Default.link is a file, so nothing qualifies.
TEST_F(ThunderbirdHome, Failures) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> layout;
    std::string want;
  };
  const Case cases[] = {
      {"no Thunderbird folder", {}, "Thunderbird folder not found. Is Thunderbird installed?"},
      {"no profiles.ini", {{".thunderbird/", ""}}, "Thunderbird profiles.ini not found."},
      {"not UTF-8",
       {{".thunderbird/profiles.ini", "[Profile0]\nName=Ren\xE9\nPath=a\nDefault=1\n"}},
       "Could not read profiles.ini: stream did not contain valid UTF-8"},
      {"nothing found: missing folders, a Path= outside a Default=1 section",
       {{".thunderbird/profiles.ini", "[Install1]\nDefault=gone\n[Profile0]\nPath=p.x\n"},
        {".thunderbird/p.x/", ""},
        {".thunderbird/Default.link", ""}},
       "Could not detect an active Thunderbird profile path."},
  };
  for (const Case& c : cases) {
    lay_out_afresh(c.layout);
    auto found = detect();
    ASSERT_FALSE(found) << c.what;
    EXPECT_EQ(found.error(), c.want) << c.what;
  }
  // Without a home folder detection fails before any folder is searched.
  auto no_home = detect_thunderbird_profile(std::nullopt);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "Could not find home directory");
}

}  // namespace
}  // namespace qo
