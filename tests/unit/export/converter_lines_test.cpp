// The lines an export writes to the converter and the status lines it reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include "export/converter.h"
#include "records/base64.h"
#include "temp_dir.h"

namespace qo {
namespace {

// The init line is one JSON object with its keys in sorted order and folderName always
// "Migration_Export", ending in a newline. The second case writes the largest uint64_t in full, so
// the split size is not narrowed.
TEST(ConverterLines, InitLineBytes) {
  struct Case {
    std::string format, output_path, naming;
    bool combine, split;
    uint64_t split_size;
    std::string want;
  };
  const Case cases[] = {
      {"pst", "/home/ann/Export", "Original", false, false, 0,
       R"({"action":"init","combineIntoSingleFile":false,"folderName":"Migration_Export",)"
       R"("format":"pst","namingConvention":"Original","outputPath":"/home/ann/Export",)"
       R"("splitPstMbox":false,"splitSizeBytes":0})"
       "\n"},
      // Texts are escaped as JSON requires; other characters stay as they are.
      {"mbox", "C:\\Out \"q\"\n\xC3\xA9", "", true, true, std::numeric_limits<uint64_t>::max(),
       R"({"action":"init","combineIntoSingleFile":true,"folderName":"Migration_Export",)"
       R"("format":"mbox","namingConvention":"","outputPath":"C:\\Out \"q\"\n)"
       "\xC3\xA9"
       R"(","splitPstMbox":true,"splitSizeBytes":18446744073709551615})"
       "\n"},
  };
  for (const Case& c : cases) {
    // Only the fields the line is expected to carry are set; the rest keep their defaults.
    FilterSettings filters;
    filters.naming_convention = c.naming;
    filters.combine_into_single_file = c.combine;
    filters.split_pst_mbox = c.split;
    filters.split_size_bytes = c.split_size;
    EXPECT_EQ(converter_init_line(c.format, c.output_path, filters), c.want);
  }
}

TEST(ConverterLines, ConvertLineCarriesTheMessageBytesUnchanged) {
  // The message goes in as Base64 ("Hi" is "SGk=") and the folder as an escaped JSON string.
  // inDoubt appears only when passed as true.
  EXPECT_EQ(converter_convert_line("Hi", "IN\"BOX\\x"),
            R"({"action":"convert","emlBase64":"SGk=","folder":"IN\"BOX\\x"})"
            "\n");
  EXPECT_EQ(converter_convert_line("Hi", "INBOX", true),
            R"({"action":"convert","emlBase64":"SGk=","folder":"INBOX","inDoubt":true})"
            "\n");
  // Bytes that are not UTF-8 travel unchanged inside the Base64 text.
  const std::string message("Subject: \xE9t\xE9\r\n\r\n\x00\xFF\x80 body\r\n", 26);
  std::string line = converter_convert_line(message, "INBOX");
  const std::string prefix = R"({"action":"convert","emlBase64":")";
  ASSERT_EQ(line.rfind(prefix, 0), 0u);
  // Base64 text holds no quote, so the next '"' after the prefix ends the encoded message.
  std::string encoded = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
  EXPECT_EQ(base64::decode(encoded), message);
  // Unlike the built lines, the done line has a blank after the colon; its 19 bytes include the
  // newline.
  EXPECT_EQ(kConverterDoneLine, "{\"action\": \"done\"}\n");
  EXPECT_EQ(kConverterDoneLine.size(), 19u);
}

// A line counts only when it is a JSON object whose "status" is a string, and a trailing CR is
// allowed. A message that is not a string is left out while the status is kept, and bytes that are
// not UTF-8 in it become U+FFFD.
TEST(ConverterLines, StatusLines) {
  struct Case {
    std::string line;
    std::optional<std::string> status;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"status":"ready"})", "ready", std::nullopt},
      {R"({"status":"ready"})"
       "\r",
       "ready", std::nullopt},
      {R"({"status":"error","message":"disk full"})", "error", "disk full"},
      {R"({"status":"error","message":7})", "error", std::nullopt},
      {R"({"status":"progress","message":"x"})", "progress", "x"},
      {"{\"status\":\"warning\",\"message\":\"bad \xE9\"}", "warning", "bad \xEF\xBF\xBD"},
      {R"({"status":1})", std::nullopt, std::nullopt},
      {R"({"message":"no status"})", std::nullopt, std::nullopt},
      {R"(["status","ready"])", std::nullopt, std::nullopt},
      {"converting 3 of 9", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_status_line(c.line);
    ASSERT_EQ(got.has_value(), c.status.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->status, *c.status) << c.line;
    EXPECT_EQ(got->message, c.message) << c.line;
  }
}

TEST(ConverterLocation, BesideTheProgramElseTheLibexecFolder) {
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto program = bin / "quorvane-ostrevan";
  // With no converter beside the program, the libexec path under the program folder's parent is
  // returned even though nothing exists there.
  EXPECT_EQ(*locate_converter(program),
            dir.path() / "libexec" / "quorvane-ostrevan" / "email-converter");
  std::ofstream(bin / "email-converter") << "#!/bin/sh\n";
  EXPECT_EQ(*locate_converter(program), bin / "email-converter");

  // Without the program's own folder the working directory is never searched.
  const auto cwd = std::filesystem::current_path();
  // Moving into bin, where an email-converter now exists, means a search of the working directory
  // would succeed; both calls must still fail.
  std::filesystem::current_path(bin);
  for (const std::optional<std::filesystem::path>& unknown :
       {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("relative")}) {
    auto found = locate_converter(unknown);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Failed to resolve binary: the program's own path is unknown");
  }
  // Restores the working directory so later tests resolve relative paths as before.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qo
