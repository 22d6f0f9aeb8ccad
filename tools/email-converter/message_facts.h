// What the writers read of one message: its headers as text, its sender and date, its bodies and
// attachments, read once from the raw bytes (which stay untouched beside them).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mapped_message.h"
#include "mime/mime_message.h"
#include "path_naming.h"
#include "records/reply_records.h"

namespace qo::converter {

struct MessageFacts {
  MessageFacts() = default;
  MessageFacts(MessageFacts&&) = default;
  MessageFacts& operator=(MessageFacts&&) = default;
  MessageFacts(const MessageFacts&) = delete;  // a copy's `mime` would read the original's bytes
  MessageFacts& operator=(const MessageFacts&) = delete;

  // The message bytes as received: `raw`, or the file `mapped` when it is set (`raw` is then
  // empty). `mime` reads them where they are: never change them while it is used.
  std::string_view bytes() const { return mapped ? mapped->bytes() : std::string_view(raw); }
  std::string raw;
  std::unique_ptr<MappedMessage> mapped;
  std::optional<MimeMessage> mime;  // none when the head is not a header section, or not read
  std::string subject;              // decoded; "" when absent
  std::string from;                 // decoded header value; "" when absent
  std::string to;
  std::string cc;
  std::string date_header;          // as written; "" when absent
  std::string sender_name;          // first From name, else its address; "" when none
  std::string sender_address;       // first From address; "" when none
  std::optional<std::time_t> date;  // the Date header read as a moment
  EmailContent content;             // first text and HTML bodies, attachments with sizes and types
  bool text_in_part = false;        // the text body is in its part only (MessageParts::TextInPart)
};

// What of a message a writer reads.
enum class MessageParts {
  Everything,  // all of MessageFacts
  Head,        // the raw bytes and the header facts only: no `mime`, an empty `content`
  Listing,     // all but the bodies' texts: those of `content` are empty where there are bodies
  TextInPart,  // all but the text body's text, which text_body_stretches reads from its part
};

// The fields of the top-level header section that `mime` keeps: those the writers read from it.
// A writer that shows every field reads them from the bytes (for_each_header_field), so a header
// section of thousands of lines is never held as fields.
inline constexpr std::string_view kFieldsWritersRead[] = {
    "Subject", "From", "Sender", "To", "Cc", "Bcc", "Date", "Received", "Message-ID",
    "Content-ID", "X-Quorvane-Virtual-Type"};

// Hands the text body's text to `take` (valid UTF-8, in stretches when it is read from its part,
// so a long text is never held whole); nothing when the message has none.
void text_body_stretches(const MessageFacts& message,
                         const std::function<void(std::string_view)>& take);

// Reads the facts of `raw`. Never fails: a message whose head cannot be read keeps only its bytes.
MessageFacts read_message(std::string raw, MessageParts parts = MessageParts::Everything);

// The facts of the message in `file`, read where it lies (as read_message reads `raw`); long scans
// let go of the pages they pass, so the message is never held whole in memory.
MessageFacts read_mapped_message(std::unique_ptr<MappedMessage> file,
                                 MessageParts parts = MessageParts::Everything);

// The header facts of `bytes` alone, as read_message(bytes, MessageParts::Head) reads them, with
// an empty `raw` (for a message that is not held in memory); `passed` is told of the stretches of
// the header section read.
MessageFacts read_message_head(std::string_view bytes, const ScanPassed& passed = {});

// The moment a date header value (RFC 5322, and the usual deviations) names; none when unreadable.
std::optional<std::time_t> header_date(std::string_view value);

// The facts the naming convention uses; the date is the UTC day of the Date header.
NameFacts name_facts(const MessageFacts& m);

// `when` in UTC as "YYYY-MM-DD HH:MM:SS" (for CSV and the readable renderings).
std::string utc_timestamp(std::time_t when);
// The day of `when` in UTC as "YYYY-MM-DD" (a year past 9999 with all its digits).
std::string utc_day(std::time_t when);

}  // namespace qo::converter
