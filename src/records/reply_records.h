// The records the browsing and progress code hands to the pages (written only, compact form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qo {

struct FolderInfo {
  std::string id;
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> delimiter;
};

struct EmailSummary {
  std::string id;
  std::string from;
  std::string subject;
  std::string date;
  std::string size;  // a display text, not a number
};

struct AttachmentInfo {
  std::string filename;
  std::string mime_type;
  uint64_t size = 0;
};

// A picture the HTML body shows from a part of the message ("cid:" address), with its bytes.
struct InlineImage {
  std::string content_id;  // without the angle brackets
  std::string mime_type;
  std::string data;  // the part's transfer-decoded bytes
};

struct EmailContent {
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::vector<AttachmentInfo> attachments;
  std::vector<InlineImage> inline_images;  // written only when there are any
};

// What a run copies into: another mailbox or a mail program's profile (Migration), or files
// (Export). The pages word a run they did not start by it.
enum class RunKind : uint8_t { Export, Migration };

struct MigrationProgress {
  uint32_t current = 0;
  uint32_t total = 0;
  std::string folder;
  bool is_running = false;
  std::optional<RunKind> kind;  // the run that set it last; none before the first run
};

}  // namespace qo
