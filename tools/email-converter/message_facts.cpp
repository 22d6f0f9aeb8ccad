#include "message_facts.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include "mime/address_list.h"
#include "mime/gmime_library.h"
#include "mime/mime_walk.h"

namespace qo::converter {
namespace {

// "YYYY-MM-DD" of a broken-down time.
std::string day_text(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A capacity past every string's in-place buffer: a string this large owns a buffer on the heap.
constexpr size_t kOwnBufferBytes = 64;

std::string header(const std::vector<MimeHeader>& headers, std::string_view name) {
  return first_header_value(headers, name).value_or(std::string());
}

// The first mailbox of an address header outside any group: its decoded name and its address.
void first_mailbox(const std::string& raw_value, std::string& name, std::string& address) {
  for (auto& m : read_mailboxes(raw_value)) {
    if (m.in_group) continue;
    name = std::move(m.name);
    address = std::move(m.address);
    break;
  }
}

void read_head(MessageFacts& m, const std::vector<MimeHeader>& headers) {
  m.subject = header(headers, "Subject");
  m.from = header(headers, "From");
  m.to = header(headers, "To");
  m.cc = header(headers, "Cc");
  m.date_header = header(headers, "Date");
  first_mailbox(first_raw_header_value(headers, "From"), m.sender_name, m.sender_address);
  if (m.sender_name.empty()) m.sender_name = m.sender_address;
  m.date = header_date(m.date_header);
}

Bodies bodies_read(MessageParts parts) {
  if (parts == MessageParts::Listing) return Bodies::Found;
  if (parts == MessageParts::TextInPart) return Bodies::TextFound;
  return Bodies::Decoded;
}

// The tree read over the message's bytes where they stay, and the facts taken from it.
void read_tree(MessageFacts& m, ScanPassed passed, MessageParts parts) {
  auto parsed =
      parse_mime_view(m.bytes(), std::move(passed), KeptFields::only(kFieldsWritersRead));
  if (!parsed) return;
  m.mime = std::move(*parsed);
  read_head(m, m.mime->root().headers);
  m.content = email_content_of(*m.mime, bodies_read(parts));
  m.text_in_part = parts == MessageParts::TextInPart && m.content.body_text.has_value();
}

// The first "text/plain" part, depth-first (the one email_content_of takes the text body from).
const MimePart* first_text_part(const MimePart& part) {
  if (part.media_type == "text/plain") return &part;
  for (const auto& sub : part.subparts)
    if (const MimePart* found = first_text_part(sub)) return found;
  return nullptr;
}

}  // namespace

MessageFacts read_message(std::string raw, MessageParts parts) {
  ensure_gmime();
  MessageFacts m;
  if (parts == MessageParts::Head) {
    m = read_message_head(raw);
    m.raw = std::move(raw);
    return m;
  }
  // A string that owns its buffer keeps it when the facts are moved, so the message is held once.
  m.raw = std::move(raw);
  m.raw.reserve(kOwnBufferBytes);
  read_tree(m, {}, parts);
  return m;
}

MessageFacts read_mapped_message(std::unique_ptr<MappedMessage> file, MessageParts parts) {
  ensure_gmime();
  MessageFacts m;
  ScanPassed passed = file->letting_go();
  if (parts == MessageParts::Head) m = read_message_head(file->bytes(), passed);
  m.mapped = std::move(file);
  if (parts != MessageParts::Head) read_tree(m, std::move(passed), parts);
  return m;
}

MessageFacts read_message_head(std::string_view bytes, const ScanPassed& passed) {
  ensure_gmime();
  MessageFacts m;
  // The same header section the whole parse reads, without walking the body.
  std::vector<MimeHeader> kept;
  const KeptFields read = KeptFields::only(kFieldsWritersRead);
  auto keep = [&](const MimeHeader& field) {
    if (read.keeps(field.name)) kept.push_back(field);
  };
  if (for_each_header_field(bytes, keep, passed)) read_head(m, kept);
  return m;
}

void text_body_stretches(const MessageFacts& message,
                         const std::function<void(std::string_view)>& take) {
  const auto& text = message.content.body_text;
  if (!message.text_in_part) {
    if (text && !text->empty()) take(*text);
    return;
  }
  const MimePart* part = first_text_part(message.mime->root());
  const ScanPassed& passed = message.mime->scan_passed();
  // A text whose transfer decoding fails is the empty text: found before any of it is handed on.
  if (part->transfer_encoding == "base64" && !transfer_decoded_size(*part, passed)) return;
  part_text_stretches(
      *part, [&take](std::string_view text) { return take(text), true; }, passed);
}

std::optional<std::time_t> header_date(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string text(value);
  GDateTime* dt = g_mime_utils_header_decode_date(text.c_str());
  if (!dt) return std::nullopt;
  auto when = static_cast<std::time_t>(g_date_time_to_unix(dt));
  g_date_time_unref(dt);
  return when;
}

NameFacts name_facts(const MessageFacts& m) {
  NameFacts facts{m.subject, m.sender_name, ""};
  if (m.date) facts.date = utc_day(*m.date);
  return facts;
}

std::string utc_timestamp(std::time_t when) {
  std::tm tm{};
  if (!gmtime_r(&when, &tm)) return {};
  return fmt::format("{} {:02}:{:02}:{:02}", day_text(tm), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_day(std::time_t when) {
  std::tm tm{};
  if (!gmtime_r(&when, &tm)) return {};
  return day_text(tm);
}

}  // namespace qo::converter
