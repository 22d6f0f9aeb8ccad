// Typed readers over the generic grammar: what one response line means (tagged status,
// untagged data, continuation request) and the values of LIST, STATUS, FETCH, SEARCH and the
// status-text codes. Every reader returns an error text for input it cannot read.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap_service/imap_parser.h"
#include "records/result.h"

namespace qo {

// One entry of a LIST reply.
struct ImapMailbox {
  std::vector<std::string> attributes;   // e.g. "\HasNoChildren", as sent
  std::optional<std::string> delimiter;  // absent when the server says NIL
  std::string name;                      // as sent (modified UTF-7 is not decoded)
};

// A STATUS reply; an item the server did not send stays absent.
struct ImapMailboxStatus {
  std::string mailbox;
  std::optional<uint32_t> messages, recent, uid_next, uid_validity, unseen;
};

// What SELECT and EXAMINE report.
struct ImapSelectInfo {
  uint32_t exists = 0;
  uint32_t recent = 0;
  std::optional<uint32_t> uid_validity, uid_next, unseen;
  std::vector<std::string> flags, permanent_flags;
  bool read_only = false;  // [READ-ONLY] on the tagged OK
};

// One FETCH response, as views into the client's response buffer: valid only during the callback
// that receives it. Items the response did not carry stay absent; unknown items are skipped.
struct ImapFetchView {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<uint64_t> size;                        // RFC822.SIZE
  std::optional<std::string_view> rfc822;              // RFC822 (NIL: absent)
  std::optional<std::string_view> header;              // RFC822.HEADER (NIL: absent)
  std::optional<std::string_view> bodystructure;       // BODYSTRUCTURE / BODY, raw text "(...)"
  std::optional<std::vector<std::string_view>> flags;  // FLAGS
  std::optional<std::string_view> internal_date;       // INTERNALDATE, unquoted
  // BODY[section]<origin> answers (BODY.PEEK[...] is answered as BODY[...]): section text as sent
  // ("" for BODY[], "HEADER", "1.2.MIME", "HEADER.FIELDS (FROM)"), content (NIL: absent).
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> sections;

  // The content of BODY[`section`] (case-insensitive), if the response carried it.
  std::optional<std::string_view> section(std::string_view name) const;
  // The whole message: RFC822, else BODY[].
  std::optional<std::string_view> message() const;

  std::deque<std::string> unescaped;  // storage for quoted values that held escapes
};

// The owning copy of an ImapFetchView.
struct ImapFetched {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<uint64_t> size;
  std::optional<std::string> rfc822;
  std::optional<std::string> header;
  std::optional<std::string> bodystructure;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;
  std::vector<std::pair<std::string, std::optional<std::string>>> sections;

  static ImapFetched from(const ImapFetchView& view);
  std::optional<std::string_view> section(std::string_view name) const;
  std::optional<std::string_view> message() const;  // RFC822, else BODY[]
};

// One part of a BODYSTRUCTURE. Texts are as sent, strings unescaped; a field the part does not
// carry stays empty.
struct ImapBodyPart {
  std::string type;                      // "TEXT", "IMAGE", ...; "MULTIPART" for a multipart
  std::string subtype;                   // "PLAIN", "MIXED", ...
  std::vector<std::string> params;       // the parameters' names and values, in order
  std::vector<std::string> disposition;  // its type, then its parameters' names and values
  std::vector<ImapBodyPart> parts;       // a multipart's parts, or a message/rfc822's own body
};

namespace imap {

// What one framed response is.
struct ResponseLine {
  enum class Kind : uint8_t { Tagged, Untagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string_view tag;               // Tagged only
  std::string_view word;              // OK, NO, BAD, BYE, PREAUTH, LIST, FETCH, EXISTS, ...
  std::optional<uint32_t> number;     // "* 12 EXISTS": 12
  std::string_view rest;              // what follows the word (and one blank), line end included;
                                      // Continuation: the text after "+" and one blank
  bool is(std::string_view w) const;  // case-insensitive test of `word`
};

// Splits a framed response (ending in LF) into its leading parts; an error when it has no tag,
// no word, or a number that does not fit.
Result<ResponseLine> classify(std::string_view response);

// "[code] text" of a status response: the code's contents and the text up to the line end.
struct StatusText {
  std::string_view code;  // "UIDVALIDITY 3", "READ-ONLY", "" when none
  std::string_view text;  // "" when none
};
StatusText read_status_text(std::string_view rest);

Result<ImapMailbox> read_list(std::string_view rest, const Limits& limits = {});
Result<ImapMailboxStatus> read_status(std::string_view rest, const Limits& limits = {});
// A FETCH response is read whatever depth its items' lists reach (a BODYSTRUCTURE nests as deep as
// the message's parts): lists past limits.max_depth are kept as their text alone.
Result<ImapFetchView> read_fetch(uint32_t seq, std::string_view rest, const Limits& limits = {});
// The parts of a BODYSTRUCTURE (or BODY) value, given as its raw text "(...)" the way
// ImapFetchView::bodystructure holds it. kMalformedBodyStructure when the text is not one list.
// Parts are read leniently: a field of the wrong kind is left empty.
inline constexpr char kMalformedBodyStructure[] = "malformed BODYSTRUCTURE";
Result<ImapBodyPart> read_bodystructure(std::string_view raw, const Limits& limits = {});
// Appends the numbers of a SEARCH response (one line) to `out`, which never grows past
// `max_count`: one number more is the error kTooManyNumbers (the numbers before it stay in `out`).
inline constexpr char kTooManyNumbers[] = "too many numbers";
Status read_search(std::string_view rest, std::vector<uint32_t>& out, size_t max_count = SIZE_MAX);
// The words of a CAPABILITY response or a [CAPABILITY ...] code.
std::vector<std::string> read_capabilities(std::string_view text);

// Strict decimal numbers (no sign, no blanks).
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace imap
}  // namespace qo
