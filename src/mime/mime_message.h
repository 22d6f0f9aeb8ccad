// Parsing a raw MIME message into a tree of parts over its own bytes.
//
// The structure (header sections, multipart boundaries) is walked here over raw byte ranges, so a
// part's body is exactly the bytes the message holds: nothing is re-serialised. GMime's utilities
// decode what lies inside a header: encoded words, raw 8-bit text, charsets, and Content-Type /
// Content-Disposition parameters (quoting, RFC 2231 continuations and charsets; see
// header_params.h).
//
// Rules, in every case:
// - Every text this module hands out (header values, parameter values, body text) is valid UTF-8;
//   bytes that cannot be converted become U+FFFD.
// - Media types are lower case "type/subtype" without parameters. A part without a Content-Type
//   header, or with one that is not of the form type/subtype, is "text/plain" with charset
//   "us-ascii".
// - Parameter names are lower-cased; when a name comes twice the first value is kept.
// - Only multipart/* parts have subparts. A message/rfc822 part is a leaf: its body is its own raw
//   bytes. Multipart nesting deeper than kMaxMimeDepth is treated as leaves.
// - Header sections: the top level must be a header section (every line up to the first empty
//   line is a "name: value" field or a folded continuation) or the message is refused; inside a
//   multipart a line that is not a field ends the part's header section and begins its body.
//   A field name is one or more printable US-ASCII characters other than ':' (RFC 5322).
// - Stray lines before the top-level header: when the first line is no field (an mbox "From "
//   line, a blank line, a line of garbage) but one of the next kMaxStrayLines lines is, the header
//   begins at that field and the lines before it are dropped. Line numbers in errors still count
//   from the first line.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace qo {

inline constexpr int kMaxMimeDepth = 64;
inline constexpr size_t kMaxStrayLines = 4;

// Told of each stretch of a message's bytes that a long scan (the multipart structure, a body's
// transfer decoding) has passed: stretches of about kScanStepBytes, in the scan's order, each
// ending after a line break (or where the scanned bytes end). A caller whose bytes are pages it
// can let go of (a mapped file) drops them behind the scan; the bytes are read again if needed.
using ScanPassed = std::function<void(std::string_view passed)>;
inline constexpr size_t kScanStepBytes = size_t{1} << 20;

// One header field: its name as written and its value unfolded (line breaks of folding removed,
// leading and trailing blanks trimmed), not yet decoded.
struct MimeHeader {
  std::string name;
  std::string raw_value;
};

struct MimePart {
  std::vector<MimeHeader> headers;
  std::string media_type;  // lower case, e.g. "text/plain"
  std::string charset;     // the Content-Type "charset" value, lower case; "us-ascii" when absent
  std::map<std::string, std::string> content_type_params;  // names lower case, values decoded
  std::map<std::string, std::string> disposition_params;   // empty when there is no such header
  std::string transfer_encoding;                           // lower case; "" when absent
  std::string_view body;  // the raw body bytes (a view into the owning MimeMessage)
  std::vector<MimePart> subparts;
};

// The fields of a top-level header section a parse keeps: every one, or only those named (in any
// ASCII case) and the Content- fields that give the part its own facts. A reader of a few fields
// then never holds a very long header section (thousands of trace lines) a second time as fields.
class KeptFields {
 public:
  static KeptFields every() { return KeptFields({}, true); }
  // `names` must outlive the parse.
  static KeptFields only(std::span<const std::string_view> names) {
    return KeptFields(names, false);
  }
  bool keeps(std::string_view name) const;

 private:
  KeptFields(std::span<const std::string_view> names, bool every)
      : names_(names), every_(every) {}
  std::span<const std::string_view> names_;
  bool every_;
};

// A parsed message over the raw bytes every MimePart::body points into: its own copy
// (parse_mime_message), or the caller's bytes (parse_mime_view).
class MimeMessage {
 public:
  const MimePart& root() const { return root_; }
  std::string_view raw() const { return bytes_; }
  // Told of the bytes long scans over this message pass (none: nobody is told).
  const ScanPassed& scan_passed() const { return passed_; }

 private:
  friend Result<MimeMessage> parse_mime_view(std::string_view bytes, ScanPassed passed,
                                             KeptFields kept);
  friend Result<MimeMessage> parse_mime_message(std::string raw);
  std::shared_ptr<const std::string> owned_;  // null over the caller's bytes
  std::string_view bytes_;
  ScanPassed passed_;
  MimePart root_;
};

// Parses a whole message, keeping `raw`. Fails only when its header section is not one (see
// above): "Failed to parse message: line {n} of the header is not a header field".
Result<MimeMessage> parse_mime_message(std::string raw);
// The same over bytes the caller keeps, unchanged, for as long as the message is used: nothing is
// copied, so a large message is held once. `passed` is told of the bytes the multipart structure's
// scan passes (the top-level header section's included), and kept as the message's
// scan_passed(). Only the top-level fields `kept` are in root().headers.
Result<MimeMessage> parse_mime_view(std::string_view bytes, ScanPassed passed = {},
                                    KeptFields kept = KeptFields::every());

// Parses a header block alone (as IMAP's RFC822.HEADER gives it), with the same rule as the top
// level of a message; only the fields `kept` are in the list.
Result<std::vector<MimeHeader>> parse_header_block(std::string_view block,
                                                   KeptFields kept = KeptFields::every());

// Hands the fields of a header block, as parse_header_block reads them, to `take` one at a time
// in order, so that a long header section is never held as a list; `passed` is told of the
// stretches the scan passed. The error of parse_header_block when the block is not one (the
// fields before the line that is no field have been handed over by then).
Status for_each_header_field(std::string_view block,
                             const std::function<void(const MimeHeader&)>& take,
                             const ScanPassed& passed = {});

// The decoded value (encoded words, raw 8-bit text) of the first header whose name equals `name`
// ignoring ASCII case; none when there is no such header. An empty value stays empty.
std::optional<std::string> first_header_value(const std::vector<MimeHeader>& headers,
                                              std::string_view name);

// The value as written (unfolded, not decoded) of the first header whose name equals `name`
// ignoring ASCII case; "" when there is no such header.
std::string first_raw_header_value(const std::vector<MimeHeader>& headers, std::string_view name);

// Decodes an unstructured header value to UTF-8 text (encoded words and raw 8-bit text). A long
// value is decoded in pieces of about kHeaderPieceBytes, so the time grows in step with its size
// whatever it holds; the text is the same as the whole value's.
std::string decode_header_text(std::string_view raw_value);
inline constexpr size_t kHeaderPieceBytes = 2048;
// decode_header_text with pieces of at least `piece_bytes` (each cut just before a word read as
// plain text, so any piece size gives the same text).
std::string decode_header_text_in_pieces(std::string_view raw_value, size_t piece_bytes);

// GMime's two readers of a header's words: unstructured text, and a phrase (a display name).
enum class HeaderWords { Text, Phrase };
// What GMime's reader of `kind` gives for `text` (which holds no NUL), asked in pieces of at least
// `piece_bytes`, each cut just before a word read as plain text: the same bytes as one call over
// the whole text, in the time of one pass over it. Not checked for valid UTF-8; it ends where
// GMime's text ends (at the first NUL a word decodes to).
std::string gmime_decoded_in_pieces(std::string_view text, size_t piece_bytes, HeaderWords kind);

// `raw_value` with each run of Base64 encoded words of one charset, separated only by blanks,
// joined into one word holding their bytes; the rest unchanged. A writer may split a text into
// words anywhere, a character's bytes included, and pad each word; GMime's decoder reads such a
// run as one Base64 text and stops at the first padding. decode_header_text and the parameters
// join them already; an address list read with GMime needs it first.
std::string join_split_base64_words(std::string_view raw_value);

// Transfer decoding of a part's body: base64 and quoted-printable are decoded, anything else is
// passed through unchanged.
// - base64: blanks and line breaks are skipped; "=" padding may end the data (missing padding is
//   accepted). Any other character outside the base64 alphabet, data after the padding, or a
//   final group of a single character makes the decoding fail ("Invalid base64 data").
// - quoted-printable: "=XX" (hex, either case) is a byte, "=" before the line end a soft break,
//   blanks before a line end are dropped; an "=" that is neither is kept as it stands. It never
//   fails.
// `passed` is told of the body's bytes as the decoding passes them (the answer is the same).
Result<std::string> transfer_decode(const MimePart& part, const ScanPassed& passed = {});
// transfer_decode handed out in order a stretch at a time (as `passed` is told of them), so a
// long body is never held decoded: `take` gets each stretch's decoded bytes (the first bytes of a
// group cut by a stretch's end come with the next) and may stop the decoding by answering false.
// False when the decoding fails (`take` has had some bytes by then) or was stopped.
bool transfer_decode_stretches(const MimePart& part,
                               const std::function<bool(std::string_view)>& take,
                               const ScanPassed& passed = {});
// The length of transfer_decode(part), found without decoding it; none where it fails.
std::optional<size_t> transfer_decoded_size(const MimePart& part, const ScanPassed& passed = {});

// The part's body as text: transfer decoding, then conversion from the part's charset to UTF-8
// ("us-ascii", "utf-8" and unknown charsets are read as UTF-8; bytes that do not convert become
// U+FFFD). Fails only when the transfer decoding fails. `passed` as for transfer_decode.
Result<std::string> part_text(const MimePart& part, const ScanPassed& passed = {});
// part_text handed out in order a stretch at a time (as transfer_decode_stretches hands out the
// bytes), each stretch valid UTF-8 and cut between characters, so a long body is never held
// whole: the stretches joined are part_text(part). `take` may stop it by answering false. False
// when the transfer decoding fails (`take` has had some of the text by then) or was stopped.
bool part_text_stretches(const MimePart& part, const std::function<bool(std::string_view)>& take,
                         const ScanPassed& passed = {});

// Converts bytes in `charset` to valid UTF-8 (rules as part_text).
std::string charset_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace qo
