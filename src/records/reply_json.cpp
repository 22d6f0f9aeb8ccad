// Writers of the reply records.
#include "records/reply_json.h"

#include "records/base64.h"

namespace qo {

void folder_info_to_json(const FolderInfo& f, JsonWriter& w) {
  w.begin_object();
  w.key("id").string(f.id);
  w.key("name").string(f.name);
  w.key("count").unsigned_int(f.count);
  // A folder without a delimiter gets null, not a missing key.
  w.key("delimiter").optional_string(f.delimiter);
  w.end_object();
}

void email_summary_to_json(const EmailSummary& e, JsonWriter& w) {
  w.begin_object();
  w.key("id").string(e.id);
  w.key("from").string(e.from);
  w.key("subject").string(e.subject);
  w.key("date").string(e.date);
  // size is a display text, so it is written as a string, not a number.
  w.key("size").string(e.size);
  w.end_object();
}

void attachment_info_to_json(const AttachmentInfo& a, JsonWriter& w) {
  w.begin_object();
  w.key("filename").string(a.filename);
  w.key("mime_type").string(a.mime_type);
  w.key("size").unsigned_int(a.size);
  w.end_object();
}

void migration_progress_to_json(const MigrationProgress& p, JsonWriter& w) {
  w.begin_object();
  w.key("current").unsigned_int(p.current);
  w.key("total").unsigned_int(p.total);
  w.key("folder").string(p.folder);
  w.key("is_running").boolean(p.is_running);
  // Unlike the other optional values, kind is left out altogether rather than written as null
  // until a run has set it.
  if (p.kind) w.key("kind").string(*p.kind == RunKind::Migration ? "migration" : "export");
  w.end_object();
}

std::string email_content_to_json(EmailContent content) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_object();
  w.key("body_html").optional_string(content.body_html);
  w.key("body_text").optional_string(content.body_text);
  // attachments is always present, as "[]" when there are none.
  w.key("attachments").begin_array();
  for (const auto& a : content.attachments) attachment_info_to_json(a, w);
  w.end_array();
  if (!content.inline_images.empty()) {
    w.key("inline_images").begin_array();
    for (const auto& image : content.inline_images) {
      w.begin_object();
      w.key("content_id").string(image.content_id);
      w.key("mime_type").string(image.mime_type);
      // The raw part bytes are Base64-encoded so that any binary data fits in a JSON string.
      w.key("data").string(base64::encode(image.data));
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  // take() moves the finished buffer out rather than copying it.
  return std::move(w).take();
}

// Writes the same object as the JsonWriter overload, into a fresh compact writer, and returns the
// text.
std::string migration_progress_to_json(const MigrationProgress& p) {
  JsonWriter w(JsonStyle::Compact);
  migration_progress_to_json(p, w);
  return std::move(w).take();
}

// An empty list gives "[]"; otherwise each folder becomes one object, in list order.
std::string folder_list_to_json(const std::vector<FolderInfo>& folders) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_array();
  for (const auto& f : folders) folder_info_to_json(f, w);
  w.end_array();
  return std::move(w).take();
}

// Same shape as folder_list_to_json, with one object per row.
std::string email_summary_list_to_json(const std::vector<EmailSummary>& rows) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_array();
  for (const auto& r : rows) email_summary_to_json(r, w);
  w.end_array();
  return std::move(w).take();
}

}  // namespace qo
