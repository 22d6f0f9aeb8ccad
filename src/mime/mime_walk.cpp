/*
 * Walks a parsed MIME tree depth-first, a part before its subparts, to take out the first
 * plain-text and HTML bodies, an attachment list with transfer-decoded sizes, the inline images an
 * HTML body refers to, and one named attachment's bytes. email_content_of runs the
 * body-and-attachment walk from the root, then scans a decoded HTML body for cid: references and
 * collects the image parts whose Content-ID matches one. A filled body slot is never overwritten,
 * so the earliest part in walk order wins.
 */
#include "mime/mime_walk.h"

#include "records/ascii.h"
#include "records/percent_escapes.h"
#include "records/utf8.h"

namespace qo {
namespace {

std::optional<std::string> param(const std::map<std::string, std::string>& params,
                                 const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// A failed transfer decoding lists the attachment with size 0 instead of dropping it.
uint64_t decoded_size(const MimePart& part, const ScanPassed& passed) {
  return transfer_decoded_size(part, passed).value_or(0);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void extract_body_and_attachments(const MimePart& part, std::optional<std::string>& html,
                                  std::optional<std::string>& text,
                                  std::vector<AttachmentInfo>& attachments,
                                  const ScanPassed& passed, Bodies bodies) {
  // Gives the empty text when decoding is not wanted or part_text gives nothing, so a found body
  // still fills its slot.
  auto body = [&](bool decoded) -> std::string {
    if (!decoded) return {};
    auto text = part_text(part, passed);
    return text ? std::move(*text) : std::string();
  };
  if (part.media_type == "text/plain" && !text) {
    text = body(bodies == Bodies::Decoded);
  } else if (part.media_type == "text/html" && !html) {
    // The HTML body is decoded for both Decoded and TextFound; only Found leaves it empty.
    html = body(bodies != Bodies::Found);
  } else if (auto filename = param(part.disposition_params, "filename")) {
    attachments.push_back({std::move(*filename), part.media_type, decoded_size(part, passed)});
  } else if (starts_with(part.media_type, "image/") ||
             starts_with(part.media_type, "application/")) {
    // Reached only by image or application parts without a filename; other media types, multipart
    // containers among them, list nothing but are still descended into below.
    std::string name =
        param(part.content_type_params, "name").value_or(std::string("unnamed_attachment"));
    attachments.push_back({std::move(name), part.media_type, decoded_size(part, passed)});
  }
  for (const auto& sub : part.subparts)
    extract_body_and_attachments(sub, html, text, attachments, passed, bodies);
}

namespace {

bool is_cid_scheme(std::string_view text, size_t at) {
  return ascii::istarts_with(text.substr(at), "cid:");
}

// The Content-ID's address: blanks and the angle brackets around it removed.
std::string content_id_of(const MimePart& part) {
  auto value = first_header_value(part.headers, "Content-ID");
  if (!value) return {};
  std::string id;
  for (char c : *value)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') id += c;
  // The brackets are stripped only when both are present: "<a@b>" becomes "a@b", but "<a@b" stays
  // as is.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

void collect_inline_images(const MimePart& part, const std::set<std::string>& wanted,
                           std::set<std::string>& taken, std::vector<InlineImage>& out) {
  if (starts_with(part.media_type, "image/")) {
    std::string id = content_id_of(part);
    // The id is marked taken before decoding, so a later image part with the same Content-ID is
    // skipped even when the first one failed to decode.
    if (!id.empty() && utf8::is_valid(id) && wanted.count(id) > 0 && taken.insert(id).second) {
      if (auto bytes = transfer_decode(part))
        out.push_back({id, part.media_type, std::move(*bytes)});
    }
  }
  for (const auto& sub : part.subparts) collect_inline_images(sub, wanted, taken, out);
}

}  // namespace

std::set<std::string> cid_references(std::string_view html) {
  std::set<std::string> ids;
  for (size_t at = 0; at < html.size(); ++at) {
    if (!is_cid_scheme(html, at)) continue;
    size_t start = at + 4;
    // The id ends at the first quote, blank, angle bracket or parenthesis, or at the end of the
    // text; in src="cid:logo" it is logo.
    size_t end = html.find_first_of("\"' \t\r\n<>()", start);
    if (end == std::string_view::npos) end = html.size();
    if (end > start) ids.insert(percent_decoded(html.substr(start, end - start)));
    // Jumping to the delimiter, which the loop's ++at then steps past, keeps an id's own
    // characters from being rescanned for another "cid:".
    at = end;
  }
  return ids;
}

std::vector<InlineImage> inline_images(const MimePart& part, const std::set<std::string>& wanted) {
  std::vector<InlineImage> out;
  std::set<std::string> taken;
  if (!wanted.empty()) collect_inline_images(part, wanted, taken, out);
  return out;
}

EmailContent email_content_of(const MimeMessage& message, Bodies bodies) {
  EmailContent content;
  extract_body_and_attachments(message.root(), content.body_html, content.body_text,
                               content.attachments, message.scan_passed(), bodies);
  // With Found the HTML body is an empty text that holds no references, so the second walk is
  // skipped.
  if (content.body_html && bodies != Bodies::Found)
    content.inline_images = inline_images(message.root(), cid_references(*content.body_html));
  return content;
}

std::optional<std::string> find_attachment_part(const MimePart& part, std::string_view filename) {
  std::optional<std::string> name = param(part.disposition_params, "filename");
  if (!name) name = param(part.content_type_params, "name");
  // A disposition filename hides the Content-Type name entirely, so a part whose filename differs
  // but whose name matches is not returned.
  if (name && *name == filename) {
    auto bytes = transfer_decode(part);
    return bytes ? std::move(*bytes) : std::string();
  }
  for (const auto& sub : part.subparts)
    if (auto found = find_attachment_part(sub, filename)) return found;
  return std::nullopt;
}

}  // namespace qo
