/*
 * Turns one email into a MapiMessage (head fields, sender and recipients, a plain and an HTML
 * body, attachments) and then into the property lists that the binary writers store.
 * mapi_message_of takes the parsed MIME when there is one and otherwise parses the raw bytes; a
 * head that cannot be parsed leaves the whole message as a single "message.eml" attachment. walk
 * descends to the leaves: the first fitting text/plain and text/html fill the body slots, and
 * every other leaf becomes an attachment, with message/rfc822 parsed again as an embedded message
 * up to kMaxEmbeddingDepth. With AttachmentBytes::Deferred, attachments and the plain body keep
 * pointers into the MimePart, so the MimeMessage must outlive the MapiMessage; their bytes are
 * streamed later through stream_attachment_data and stream_stored_body.
 */
#include "mapi_message.h"

#include <algorithm>
#include <array>
#include <set>

#include "html_charset.h"
#include "mime/address_list.h"
#include "records/ascii.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

using mapi::PropertyList;
namespace tag = mapi::tag;

// Used for an attachment without a file name and, for an embedded message, without a subject.
constexpr std::string_view kUnnamed = "unnamed_attachment";

// Every mailbox of an address header, groups flattened; a mailbox without a name is named by its
// address.
std::vector<MapiRecipient> mailboxes(const std::string& raw_value, int32_t type) {
  std::vector<MapiRecipient> out;
  for (auto& m : read_mailboxes(raw_value)) {
    MapiRecipient r{.type = type, .name = std::move(m.name), .address = std::move(m.address)};
    if (r.name.empty()) r.name = r.address;
    out.push_back(std::move(r));
  }
  return out;
}

// The date a Received header ends with, after its last ";".
std::optional<std::time_t> received_date(const std::vector<MimeHeader>& headers) {
  // For "from a by b; <date>", only the text after the last ';' is parsed as the date.
  std::string value = first_raw_header_value(headers, "Received");
  size_t semicolon = value.rfind(';');
  if (semicolon == std::string::npos) return std::nullopt;
  return header_date(std::string_view(value).substr(semicolon + 1));
}

void read_addresses(MapiMessage& m, const std::vector<MimeHeader>& headers) {
  // kRecipientTo is only the type mailboxes requires; From and Sender never become recipients.
  auto from = mailboxes(first_raw_header_value(headers, "From"), mapi::kRecipientTo);
  auto sender = mailboxes(first_raw_header_value(headers, "Sender"), mapi::kRecipientTo);
  if (!from.empty()) {
    m.sent_representing_name = from.front().name;
    m.sent_representing_address = from.front().address;
  }
  // Sender falls back to From when Sender is absent, while the sent-representing fields come from
  // From alone.
  const auto& actual = sender.empty() ? from : sender;
  if (!actual.empty()) {
    m.sender_name = actual.front().name;
    m.sender_address = actual.front().address;
  }
  // Recipients are appended To, then Cc, then Bcc, each in header order.
  constexpr std::array<std::pair<std::string_view, int32_t>, 3> kRecipientHeaders = {
      {{"To", mapi::kRecipientTo}, {"Cc", mapi::kRecipientCc}, {"Bcc", mapi::kRecipientBcc}}};
  for (const auto& [name, type] : kRecipientHeaders)
    for (auto& r : mailboxes(first_raw_header_value(headers, name), type))
      m.recipients.push_back(std::move(r));
}

void read_head(MapiMessage& m, const MimeMessage& mime) {
  const auto& headers = mime.root().headers;
  m.subject = first_header_value(headers, "Subject").value_or(std::string());
  m.subject_prefix = subject_prefix_of(m.subject);
  // "Re: Lunch" gives prefix "Re: " and normalized subject "Lunch"; with no prefix both subjects
  // are equal.
  m.normalized_subject = m.subject.substr(m.subject_prefix.size());
  read_addresses(m, headers);
  m.submit_time = header_date(first_raw_header_value(headers, "Date"));
  m.delivery_time = received_date(headers);
  // Without a dated Received header, the delivery time is the Date header's time.
  if (!m.delivery_time) m.delivery_time = m.submit_time;
  m.message_id = utf8::repaired(first_raw_header_value(headers, "Message-ID"));
  const std::string_view raw = mime.raw();
  // The root body views into raw, so its offset is the length of the head; the transport headers
  // are every byte before the body.
  size_t head_end = static_cast<size_t>(mime.root().body.data() - raw.data());
  m.transport_headers = utf8::repaired(std::string_view(raw).substr(0, head_end));
}

bool is_attachment_disposition(const MimePart& part) {
  std::string value = first_raw_header_value(part.headers, "Content-Disposition");
  // Case-insensitive prefix test: "Attachment; filename=a.pdf" counts, "inline" does not.
  return ascii::istarts_with(value, "attachment");
}

std::string param(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  // A missing parameter and an empty one both give "".
  return it == params.end() ? std::string() : it->second;
}

std::string file_name_of(const MimePart& part) {
  // The Content-Disposition filename wins over the Content-Type name.
  std::string name = param(part.disposition_params, "filename");
  if (name.empty()) name = param(part.content_type_params, "name");
  return name;
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives ".gz"; ".bashrc" (dot first) and "file." (dot last) give no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::string content_id_of(const MimePart& part) {
  std::string id = utf8::repaired(first_raw_header_value(part.headers, "Content-ID"));
  // "<img1@x>" becomes "img1@x", the form that follows "cid:" in HTML.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

// Which body slot a leaf fills, if any.
std::optional<std::string>* body_slot(MapiMessage& m, const MimePart& part) {
  // A text part with an attachment disposition or any file name is an attachment. Only the first
  // text/plain fills the body (a deferred one counts through body_source) and only the first
  // text/html fills the HTML; later ones become attachments.
  if (is_attachment_disposition(part) || !file_name_of(part).empty()) return nullptr;
  if (part.media_type == "text/plain" && !m.body && !m.body_source) return &m.body;
  if (part.media_type == "text/html" && !m.html) return &m.html;
  return nullptr;
}

// The part's bytes after transfer decoding; as they stand when that fails.
std::string decoded_bytes(const MimePart& part, const ScanPassed& passed) {
  auto bytes = transfer_decode(part, passed);
  // When transfer decoding fails, the part's bytes are kept undecoded.
  return bytes ? std::move(*bytes) : std::string(part.body);
}

MapiAttachment attachment_of(const MimePart& part, int depth, AttachmentBytes when,
                             const ScanPassed& passed) {
  MapiAttachment a;
  a.long_file_name = file_name_of(part);
  a.mime_type = part.media_type;
  a.content_id = content_id_of(part);
  bool message = part.media_type == "message/rfc822";
  // message/rfc822 is never deferred, because its bytes must be parsed to decide whether it is
  // embedded.
  if (when == AttachmentBytes::Deferred && !message) {
    a.source = &part;
    a.source_passed = passed;
    if (a.long_file_name.empty()) a.long_file_name = kUnnamed;
    a.extension = extension_of(a.long_file_name);
    return a;
  }
  std::string data = decoded_bytes(part, passed);
  // Past the depth limit, or with a head that does not parse, the message stays a plain attachment
  // holding its bytes; an embedded one is named after its subject, e.g. "Invoice.eml".
  if (message && depth < kMaxEmbeddingDepth && parse_header_block(data)) {
    a.embedded = std::make_unique<MapiMessage>(mapi_message_from_raw(std::move(data), depth + 1));
    if (a.long_file_name.empty() && !a.embedded->subject.empty())
      a.long_file_name = a.embedded->subject + ".eml";
  } else {
    a.data = std::move(data);
  }
  if (a.long_file_name.empty()) a.long_file_name = kUnnamed;
  a.extension = extension_of(a.long_file_name);
  return a;
}

// The body is only measured here; it is decoded again while it is written.
void defer_body(MapiMessage& m, const MimePart& part, const ScanPassed& passed) {
  m.body_source = &part;
  m.body_passed = passed;
  uint64_t size = 0;
  // Each stretch is counted in its UTF-16LE size, the form stream_stored_body later hands out.
  const bool whole = part_text_stretches(
      part, [&](std::string_view text) { return size += mapi::utf16le(text).size(), true; },
      passed);
  // A size of 0 when the text cannot be read whole means message_properties adds no Body to fill.
  m.stored_body_size = whole ? size : 0;
}

void walk(MapiMessage& m, const MimePart& part, int depth, AttachmentBytes when,
          const ScanPassed& passed) {
  if (!part.subparts.empty()) {
    for (const auto& sub : part.subparts) walk(m, sub, depth, when, passed);
    return;
  }
  // An empty multipart holds nothing; one whose parts cannot be found (no boundary, or one never
  // written) is kept whole as an attachment.
  if (part.media_type.starts_with("multipart/") &&
      part.body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return;
  if (auto* slot = body_slot(m, part)) {
    // Only the plain body is deferred; the HTML is always loaded, since the charset rewrite and
    // the cid search need its text.
    if (slot == &m.body && when == AttachmentBytes::Deferred) return defer_body(m, part, passed);
    // A failed read still fills the slot with "", so a later part of the same type does not take
    // it.
    auto text = part_text(part, passed);
    *slot = text ? std::move(*text) : std::string();
    // The HTML is stored as UTF-8 (and said to be): its own word must agree.
    if (slot == &m.html) *slot = html_declaring_utf8(std::move(**slot));
    return;
  }
  // Every other leaf becomes an attachment.
  m.attachments.push_back(attachment_of(part, depth, when, passed));
}

// The content ids among `ids` (sorted, each once) that `html` holds right after a "cid:", as a
// search for "cid:" + id finds them. Each "cid:" is followed along the ids that begin with what
// follows it, so the HTML is read once however many ids there are, instead of once per id.
std::set<std::string_view> ids_after_cid(std::string_view html,
                                         const std::vector<std::string_view>& ids) {
  std::set<std::string_view> found;
  constexpr std::string_view kScheme = "cid:";
  for (size_t at = html.find(kScheme); at != std::string_view::npos;
       at = html.find(kScheme, at + 1)) {
    const std::string_view rest = html.substr(at + kScheme.size());
    auto begin = ids.begin(), end = ids.end();  // the ids that begin with rest[0, depth)
    // For ids {"a","ab","b"} and rest "abc": depth 0 narrows to {"a","ab"}; depth 1 finds "a" and
    // narrows to {"ab"}; depth 2 finds "ab" and the range is empty.
    for (size_t depth = 0; begin != end; ++depth) {
      // Ids in range all begin with rest[0, depth); the one exactly depth long sorts first, and
      // being unique there is at most one.
      if (begin->size() == depth) found.insert(*begin++);  // sorted first: it is a prefix
      if (begin == end || depth == rest.size()) break;
      const char c = rest[depth];
      // Every id left in range is longer than depth here, so id[depth] exists.
      auto char_at = [depth](std::string_view id) { return id[depth]; };
      // Bytes compare as unsigned char, the same order std::sort gave the string_views, so the
      // binary searches match the sort.
      begin = std::lower_bound(begin, end, c, [&](std::string_view id, char x) {
        return static_cast<unsigned char>(char_at(id)) < static_cast<unsigned char>(x);
      });
      end = std::upper_bound(begin, end, c, [&](char x, std::string_view id) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(char_at(id));
      });
    }
  }
  return found;
}

void mark_hidden_inline_parts(MapiMessage& m) {
  if (!m.html) return;
  // The ids view the attachments' own content_id strings, so m.attachments must stay unchanged
  // while they are used.
  std::vector<std::string_view> ids;
  for (const auto& a : m.attachments)
    if (!a.content_id.empty()) ids.push_back(a.content_id);
  std::sort(ids.begin(), ids.end());
  // ids_after_cid needs each id sorted and once; two attachments sharing an id are both marked
  // below.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;
  const std::set<std::string_view> shown = ids_after_cid(*m.html, ids);
  for (auto& a : m.attachments)
    if (!a.content_id.empty() && shown.contains(a.content_id)) a.hidden = true;
}

MapiMessage mapi_message_of_mime(const MimeMessage& mime, int depth,
                                 AttachmentBytes when = AttachmentBytes::Loaded) {
  MapiMessage m;
  // The size is that of the whole raw message, attachments included.
  m.size = mime.raw().size();
  read_head(m, mime);
  walk(m, mime.root(), depth, when, mime.scan_passed());
  mark_hidden_inline_parts(m);
  return m;
}

// All bytes are kept as one message.eml attachment with no head fields, so nothing of the message
// is lost.
MapiMessage unreadable_message(std::string raw) {
  MapiMessage m;
  m.size = raw.size();
  MapiAttachment a;
  a.long_file_name = "message.eml";
  a.extension = ".eml";
  a.mime_type = "message/rfc822";
  a.data = std::move(raw);
  m.attachments.push_back(std::move(a));
  return m;
}

}  // namespace

std::string subject_prefix_of(std::string_view subject) {
  size_t colon = subject.find(':');
  // A prefix needs a colon that is neither first nor last, followed by a space: "Re:Hi" and "Re:"
  // give none.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= subject.size() ||
      subject[colon + 1] != ' ')
    return {};
  std::string_view head = subject.substr(0, colon);
  size_t characters = 0;
  for (size_t at = 0; at < head.size(); at += utf8::sequence_at(head, at).length) {
    unsigned char c = static_cast<unsigned char>(head[at]);
    // Spaces, tabs or digits before the colon make it no prefix, as in "Meeting 2: x".
    if (c == ' ' || c == '\t' || (c >= '0' && c <= '9')) return {};
    ++characters;
  }
  // At most three characters, each UTF-8 sequence counting once: "Re", "AW" and "Fwd" pass,
  // "Meeting" does not.
  if (characters > 3) return {};
  return std::string(subject.substr(0, colon + 2));
}

MapiMessage mapi_message_from_raw(std::string raw, int depth) {
  // The message head is checked first so that the bytes move into the parse uncopied.
  if (!parse_header_block(raw)) return unreadable_message(std::move(raw));
  auto mime = parse_mime_message(std::move(raw));
  // A head that parsed but a body that did not yields an empty MapiMessage.
  if (!mime) return {};
  return mapi_message_of_mime(*mime, depth);
}

MapiMessage mapi_message_of(const MessageFacts& message, AttachmentBytes bytes) {
  if (message.mime) return mapi_message_of_mime(*message.mime, 0, bytes);
  // Without a parsed MIME the bytes are copied and parsed, always with attachments loaded.
  return mapi_message_from_raw(std::string(message.bytes()));
}

uint64_t attachment_data_size(const MapiAttachment& a) {
  if (!a.source) return a.data.size();
  // When the decoded size cannot be found, the size is that of the undecoded body, the same bytes
  // stream_attachment_data then hands out.
  return transfer_decoded_size(*a.source, a.source_passed).value_or(a.source->body.size());
}

bool stream_attachment_data(const MapiAttachment& a,
                            const std::function<bool(std::string_view)>& take) {
  if (!a.source) return take(a.data);
  if (transfer_decoded_size(*a.source, a.source_passed))
    return transfer_decode_stretches(*a.source, take, a.source_passed);
  // A part carrying the body but none of the source's headers, used when the decoded size is
  // unknown.
  MimePart as_it_stands;
  as_it_stands.body = a.source->body;
  return transfer_decode_stretches(as_it_stands, take, a.source_passed);
}

// Only for a deferred body (body_source set). Each stretch is converted on its own into one reused
// buffer, matching what defer_body counted.
bool stream_stored_body(const MapiMessage& m, const std::function<bool(std::string_view)>& take) {
  std::string stored;
  return part_text_stretches(
      *m.body_source,
      [&](std::string_view text) {
        stored = mapi::utf16le(text);
        return take(stored);
      },
      m.body_passed);
}

std::string display_list(const MapiMessage& message, int32_t type) {
  std::string out;
  for (const auto& r : message.recipients) {
    if (r.type != type) continue;
    if (!out.empty()) out += "; ";
    out += r.name;
  }
  return out;
}

PropertyList message_properties(const MapiMessage& m) {
  PropertyList p;
  p.add_text(tag::MessageClass, m.message_class);
  p.add_text(tag::Subject, m.subject);
  p.add_text(tag::SubjectPrefix, m.subject_prefix);
  p.add_text(tag::NormalizedSubject, m.normalized_subject);
  p.add_text(tag::ConversationTopic, m.normalized_subject);
  if (!m.sender_address.empty() || !m.sender_name.empty()) {
    p.add_text(tag::SenderName, m.sender_name);
    p.add_text(tag::SenderAddressType, "SMTP");
    p.add_text(tag::SenderEmailAddress, m.sender_address);
    p.add_text(tag::SenderSmtpAddress, m.sender_address);
  }
  if (!m.sent_representing_address.empty() || !m.sent_representing_name.empty()) {
    p.add_text(tag::SentRepresentingName, m.sent_representing_name);
    p.add_text(tag::SentRepresentingAddressType, "SMTP");
    p.add_text(tag::SentRepresentingEmailAddress, m.sent_representing_address);
    p.add_text(tag::SentRepresentingSmtpAddress, m.sent_representing_address);
  }
  p.add_text(tag::DisplayTo, display_list(m, mapi::kRecipientTo));
  p.add_text(tag::DisplayCc, display_list(m, mapi::kRecipientCc));
  p.add_text(tag::DisplayBcc, display_list(m, mapi::kRecipientBcc));
  if (m.submit_time) p.add_time(tag::ClientSubmitTime, *m.submit_time);
  if (m.delivery_time) p.add_time(tag::MessageDeliveryTime, *m.delivery_time);
  // Creation and last modification take the submit time too.
  if (m.submit_time) p.add_time(tag::CreationTime, *m.submit_time);
  if (m.submit_time) p.add_time(tag::LastModificationTime, *m.submit_time);
  int32_t flags = mapi::kMessageFlagRead;
  if (!m.attachments.empty()) flags |= mapi::kMessageFlagHasAttach;
  p.add_int32(tag::MessageFlags, flags);
  // Sizes above INT32_MAX are stored as INT32_MAX.
  p.add_int32(tag::MessageSize, static_cast<int32_t>(std::min<uint64_t>(m.size, INT32_MAX)));
  p.add_bool(tag::HasAttachments, !m.attachments.empty());
  if (m.body) p.add_text(tag::Body, *m.body);
  // A deferred body adds only a Body to be filled by the writer from stream_stored_body.
  if (m.stored_body_size > 0) p.add_to_fill(tag::Body);
  if (m.html) {
    p.add_binary_view(tag::Html, *m.html);
    p.add_int32(tag::InternetCodepage, mapi::kCodepageUtf8);
  }
  p.add_text(tag::InternetMessageId, m.message_id);
  p.add_text(tag::TransportMessageHeaders, m.transport_headers);
  p.add_int32(tag::StoreSupportMask, mapi::kStoreSupportMask);
  return p;
}

PropertyList recipient_properties(const MapiRecipient& r, uint32_t row) {
  PropertyList p;
  // The row number is the caller's, not computed here.
  p.add_int32(tag::Rowid, static_cast<int32_t>(row));
  p.add_int32(tag::RecipientType, r.type);
  p.add_int32(tag::ObjectType, mapi::kObjectMailUser);
  p.add_int32(tag::DisplayType, 0);
  p.add_text(tag::DisplayName, r.name);
  p.add_text(tag::RecipientDisplayName, r.name);
  p.add_text(tag::AddressType, "SMTP");
  p.add_text(tag::EmailAddress, r.address);
  p.add_text(tag::SmtpAddress, r.address);
  return p;
}

PropertyList attachment_properties(const MapiAttachment& a, uint32_t number,
                                   std::optional<uint64_t> data_size) {
  PropertyList p;
  p.add_int32(tag::AttachNumber, static_cast<int32_t>(number));
  p.add_int32(tag::ObjectType, mapi::kObjectAttachment);
  p.add_int32(tag::AttachMethod, a.embedded ? mapi::kAttachEmbeddedMessage : mapi::kAttachByValue);
  p.add_int32(tag::RenderingPosition, -1);
  p.add_text(tag::DisplayName, a.long_file_name);
  p.add_text(tag::AttachFilename, a.long_file_name);
  p.add_text(tag::AttachLongFilename, a.long_file_name);
  p.add_text(tag::AttachExtension, a.extension);
  p.add_text(tag::AttachMimeTag, a.mime_type);
  p.add_text(tag::AttachContentId, a.content_id);
  if (a.hidden) p.add_bool(tag::AttachmentHidden, true);
  // An embedded message stores no size or data here.
  if (!a.embedded) {
    // A deferred attachment's size comes from data_size; a loaded one uses its held bytes.
    const uint64_t size = data_size.value_or(a.data.size());
    p.add_int32(tag::AttachSize, static_cast<int32_t>(std::min<uint64_t>(size, INT32_MAX)));
    p.add_binary_view(tag::AttachDataBinary, a.data);
  }
  return p;
}

}  // namespace qo::converter
