/*
 * Walks a parsed MIME tree depth first, parent before children, to gather a message's first plain
 * and HTML bodies plus a list of attachments, and to find one attachment's decoded bytes by its
 * name. extract_body_and_attachments passes the same three outputs down the recursion, so earlier
 * parts in that order claim the body slots; email_content_of starts it at the root.
 * find_attachment_part returns the first part in the same order whose name matches.
 */
#include "imap_service/mime_walk.h"

namespace qo {
namespace {

std::optional<std::string> param(const std::map<std::string, std::string>& params,
                                 const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

uint64_t decoded_size(const MimePart& part) {
  auto bytes = transfer_decode(part);
  // A part whose transfer decoding fails is listed with size 0.
  return bytes ? bytes->size() : 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void extract_body_and_attachments(const MimePart& part, std::optional<std::string>& html,
                                  std::optional<std::string>& text,
                                  std::vector<AttachmentInfo>& attachments) {
  // Only the first text/plain part fills `text`; a later one falls through to the checks below, so
  // a later text/plain part with a filename is listed as an attachment.
  if (part.media_type == "text/plain" && !text) {
    auto decoded = part_text(part);
    // A failed decode still fills the slot, with an empty string, so no later part can take it.
    text = decoded ? std::move(*decoded) : std::string();
  } else if (part.media_type == "text/html" && !html) {
    auto decoded = part_text(part);
    html = decoded ? std::move(*decoded) : std::string();
  } else if (auto filename = param(part.disposition_params, "filename")) {
    attachments.push_back({std::move(*filename), part.media_type, decoded_size(part)});
  } else if (starts_with(part.media_type, "image/") ||
             starts_with(part.media_type, "application/")) {
    std::string name =
        param(part.content_type_params, "name").value_or(std::string("unnamed_attachment"));
    attachments.push_back({std::move(name), part.media_type, decoded_size(part)});
  }
  // Children are walked whatever their parent matched.
  for (const auto& sub : part.subparts) extract_body_and_attachments(sub, html, text, attachments);
}

EmailContent email_content_of(const MimeMessage& message) {
  EmailContent content;
  extract_body_and_attachments(message.root(), content.body_html, content.body_text,
                               content.attachments);
  return content;
}

std::optional<std::string> find_attachment_part(const MimePart& part, std::string_view filename) {
  std::optional<std::string> name = param(part.disposition_params, "filename");
  // Any media type can match here, by disposition filename or else content-type name.
  if (!name) name = param(part.content_type_params, "name");
  if (name && *name == filename) {
    auto bytes = transfer_decode(part);
    // A matching part that fails to decode answers an empty string, not nothing, so the search
    // still ends at it.
    return bytes ? std::move(*bytes) : std::string();
  }
  for (const auto& sub : part.subparts)
    if (auto found = find_attachment_part(sub, filename)) return found;
  return std::nullopt;
}

}  // namespace qo
