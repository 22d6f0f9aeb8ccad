// A MIME message seen as a MAPI message (an IPM.Note with recipients and attachments), as the
// Outlook formats store it. Every text is valid UTF-8 whatever the source's charset; the writers
// encode it as they store it (mapi_properties.h).
//
// How a message is read:
// - Parts are walked depth-first. The first text/plain leaf and the first text/html leaf that are
//   not marked as attachments (no "attachment" disposition, no file name) are the bodies; every
//   other leaf is an attachment, so no part of the message is lost (a multipart whose parts
//   cannot be found is such a leaf; an empty one holds nothing).
// - A message/rfc822 attachment is an embedded message, read the same way, down to
//   kMaxEmbeddingDepth levels; deeper ones (and ones whose head cannot be read) stay attachments
//   by value holding the message bytes.
// - The sender is the Sender header's first mailbox when there is one, else From's; the "sent
//   representing" fields are From's first mailbox.
// - The submit time is the Date header's moment; the delivery time is the date of the topmost
//   Received header, else the submit time.
// - A message whose head cannot be read has no properties from it: its bytes are kept as one
//   attachment "message.eml" by value.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi_properties.h"
#include "message_facts.h"
#include "mime/mime_message.h"

namespace qo::converter {

inline constexpr int kMaxEmbeddingDepth = 8;

struct MapiRecipient {
  int32_t type = mapi::kRecipientTo;  // mapi::kRecipientTo, kRecipientCc or kRecipientBcc
  std::string name;                   // the display name; the address when the header has none
  std::string address;
};

struct MapiMessage;

struct MapiAttachment {
  std::string long_file_name;  // never empty ("unnamed_attachment" when the part names none)
  std::string extension;       // ".pdf"; "" when the name has none
  std::string mime_type;       // "image/png"
  std::string content_id;      // without the angle brackets; "" when none
  bool hidden = false;         // an inline part the HTML body shows by its content id
  std::string data;  // the transfer-decoded bytes; empty for an embedded message, and until
                     // load_attachment_data() when read with deferred bytes
  std::unique_ptr<MapiMessage> embedded;  // set for an attached message read as one
  const MimePart* source = nullptr;       // with deferred bytes: the part they are decoded from
  ScanPassed source_passed{};             // told of the source's bytes as they are decoded
};

// When an attachment's bytes are decoded: while the message is read, or when the writer asks.
enum class AttachmentBytes { Loaded, Deferred };

struct MapiMessage {
  std::string message_class = "IPM.Note";
  std::string subject;
  std::string subject_prefix;      // "Re: " of "Re: Lunch"; "" when none
  std::string normalized_subject;  // "Lunch" of "Re: Lunch"
  std::string sender_name;
  std::string sender_address;
  std::string sent_representing_name;
  std::string sent_representing_address;
  std::vector<MapiRecipient> recipients;  // To, then Cc, then Bcc, each in header order
  std::optional<std::time_t> submit_time;
  std::optional<std::time_t> delivery_time;
  std::optional<std::string> body;  // plain text; none while deferred (body_source)
  std::optional<std::string> html;  // HTML, as UTF-8
  std::string transport_headers;    // the header section as received
  std::string message_id;           // with its angle brackets, as written
  uint64_t size = 0;                // bytes of the message as received
  std::vector<MapiAttachment> attachments;
  // With deferred bytes: the plain-text part the body is decoded from while it is written, and
  // the length of that text as stored (UTF-16LE); 0 when it is empty or cannot be decoded.
  const MimePart* body_source = nullptr;
  ScanPassed body_passed{};
  uint64_t stored_body_size = 0;
};

// Reads `message` (its parsed MIME tree when present, else its raw bytes). Never fails.
// Deferred: when `message.mime` is present, its by-value attachments (not those of attached
// messages) keep `source`, a part of `message.mime` (which must outlive the result), and an empty
// `data`: a writer takes their bytes with stream_attachment_data(), a stretch at a time, so an
// attachment's bytes are never held whole. Its plain-text body likewise keeps `body_source`
// (stream_stored_body).
MapiMessage mapi_message_of(const MessageFacts& message,
                            AttachmentBytes bytes = AttachmentBytes::Loaded);
// The length of the attachment's bytes: of `data`, or of `source` once decoded (found without
// decoding it; the source's own length where it cannot be decoded).
uint64_t attachment_data_size(const MapiAttachment& attachment);
// Hands the attachment's bytes to `take` in order: `data` whole, or `source` decoded a stretch at
// a time (as it stands where it cannot be decoded). Stops when `take` answers false, and then
// answers false itself.
bool stream_attachment_data(const MapiAttachment& attachment,
                            const std::function<bool(std::string_view)>& take);
// Hands the deferred plain-text body as stored (UTF-16LE, as message_properties stores a loaded
// one) to `take` in order, a stretch at a time, so a long body is never held whole. Stops when
// `take` answers false, and then answers false itself; false too when the body cannot be decoded.
bool stream_stored_body(const MapiMessage& message,
                        const std::function<bool(std::string_view)>& take);
// The same from raw bytes alone; `depth` counts the embedding levels above this message.
MapiMessage mapi_message_from_raw(std::string raw, int depth = 0);

// "Re: " of "Re: Lunch": one to three characters other than blanks, digits and ":" at the start,
// then ": ". "" when the subject has none.
std::string subject_prefix_of(std::string_view subject);

// The properties of each object, in a fixed order, to be stored as given. Text values are
// left out when empty. A deferred body is an empty Body value the writer fills with
// stream_stored_body (stored_body_size bytes). Binary values (the HTML body, AttachDataBinary) view
// the MapiMessage's bytes: keep it alive while they are read. An embedded message is not in its
// attachment's list (its AttachMethod says kAttachEmbeddedMessage): the writer stores `embedded` as
// its format stores an AttachDataObject, with message_properties of `*embedded` and its own
// recipients and attachments.
mapi::PropertyList message_properties(const MapiMessage& message);
mapi::PropertyList recipient_properties(const MapiRecipient& recipient, uint32_t row);
// An attachment's AttachSize is `data_size` when given (for bytes not loaded), else of `data`.
mapi::PropertyList attachment_properties(const MapiAttachment& attachment, uint32_t number,
                                         std::optional<uint64_t> data_size = std::nullopt);

// "To" / "Cc" / "Bcc" display list: the recipients of `type`'s names joined by "; ".
std::string display_list(const MapiMessage& message, int32_t type);

}  // namespace qo::converter
