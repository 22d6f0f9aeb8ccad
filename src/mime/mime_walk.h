// What the browsing commands take out of a parsed message: the first text and HTML bodies, the
// list of attachments, and one attachment's bytes by name.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mime/mime_message.h"
#include "records/reply_records.h"

namespace qo {

// Walks `part` depth-first (a part before its subparts, subparts in order) and fills the slots:
// - the first "text/plain" part fills `text` (the empty text when its body cannot be decoded) and
//   the first "text/html" part fills `html` likewise; a filled slot is never replaced and those
//   parts are never listed;
// - any other part with a Content-Disposition "filename" is listed under that name;
// - any other "image/..." or "application/..." part is listed under its Content-Type "name", else
//   "unnamed_attachment".
// A listed size is the byte count after transfer decoding, 0 when that fails. The disposition type
// (inline / attachment) is not consulted.
void extract_body_and_attachments(const MimePart& part, std::optional<std::string>& html,
                                  std::optional<std::string>& text,
                                  std::vector<AttachmentInfo>& attachments);

// The content ids that `html` refers to with "cid:" addresses (the scheme in any case), with
// %-escapes decoded.
std::set<std::string> cid_references(std::string_view html);

// The "image/..." parts, depth-first, whose Content-ID (without its angle brackets) is one of
// `wanted`, each once, with their transfer-decoded bytes; a part whose decoding fails is left out.
std::vector<InlineImage> inline_images(const MimePart& part, const std::set<std::string>& wanted);

// What email_content_of makes of the bodies: decoded, or only found (each an empty text, where a
// reader wants the attachments alone: a long body is then never decoded), or the HTML body decoded
// and the text body only found (for a reader that takes the text from its part a stretch at a time,
// part_text_stretches).
enum class Bodies { Decoded, Found, TextFound };

// The message's EmailContent (the walk above from the root, telling the message's scan_passed()),
// with the pictures its HTML body shows from its own parts (none when the bodies are only found).
EmailContent email_content_of(const MimeMessage& message, Bodies bodies = Bodies::Decoded);

// The transfer-decoded bytes of the first part, depth-first, whose name equals `filename`
// exactly: a part with a Content-Disposition "filename" is named by it alone, any other part by
// its Content-Type "name". The bytes are empty when the decoding fails. None when no part matches.
std::optional<std::string> find_attachment_part(const MimePart& part, std::string_view filename);

}  // namespace qo
