// Reading the mailboxes of an address header (From, To, Cc, ...) through GMime's address parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qo {

struct Mailbox {
  std::string name;       // decoded display name, UTF-8; "" when there is none
  std::string address;    // UTF-8
  bool in_group = false;  // a member of a group ("team: a@example.com, b@example.com;")
};

// Groups may hold groups. GMime reads each level with a call of its own, so a nest deep enough
// overflows the stack; a header whose groups nest deeper than this holds no mailboxes we read.
inline constexpr size_t kMaxGroupDepth = 100;

// Every mailbox of an address header value (raw, unfolded), in order, the members of groups in
// their place. Split Base64 encoded words are joined first (see join_split_base64_words). Empty
// when the value holds no mailbox GMime can read, or nests groups deeper than kMaxGroupDepth
// (counting the ":" outside quoted strings, comments and angle brackets).
// A value past kHeaderPieceBytes that holds "=?" has its display names decoded in pieces (see
// gmime_decoded_in_pieces), so one huge name costs time in step with its size; the names are the
// same as GMime's.
std::vector<Mailbox> read_mailboxes(std::string_view raw_value);
// read_mailboxes with `piece_bytes` for kHeaderPieceBytes (the value's size from which names are
// decoded in pieces, and the pieces' size): any size gives the same mailboxes.
std::vector<Mailbox> read_mailboxes_in_pieces(std::string_view raw_value, size_t piece_bytes);

}  // namespace qo
