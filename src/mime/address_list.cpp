#include "mime/address_list.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "mime/gmime_library.h"
#include "mime/mime_message.h"
#include "records/ascii.h"
#include "records/utf8.h"

namespace qo {
namespace {

std::string text_of(const char* s) { return utf8::repaired(s ? s : ""); }

// GMime decodes a display name with a call that looks for the end of every encoded word to the
// end of the name, so one long name of words that never end costs it time in the square of its
// size. A long list is handed to GMime masked instead: each '?' written "~?" and each '~' "~~".
// Both are atom characters wherever an address list may hold them, so the list parses as before,
// but no "=?" is left for GMime to decode (nor can unquoting make one); the names are unmasked
// and decoded here in pieces.
constexpr char kMask = '~';

std::string masked(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    if (c == kMask || c == '?') out += kMask;
    out += c;
  }
  return out;
}

std::string unmasked(const char* s) {
  std::string out;
  for (std::string_view v(s ? s : ""); !v.empty(); v.remove_prefix(1)) {
    if (v[0] == kMask && v.size() > 1 && (v[1] == kMask || v[1] == '?')) v.remove_prefix(1);
    out += v[0];
  }
  return out;
}

// `s` without the blanks at either end, as GMime trims a decoded name (g_strstrip).
std::string_view stripped(std::string_view s) { return ascii::trim(s); }

// How a mailbox's name and address are read from GMime's answer: as they stand, or unmasked with
// the name decoded in pieces of `piece_bytes`.
struct Reading {
  bool masked = false;
  size_t piece_bytes = 0;

  std::string name(const char* s) const {
    if (!masked) return text_of(s);
    const std::string phrase = unmasked(s);
    return utf8::repaired(
        stripped(gmime_decoded_in_pieces(phrase, piece_bytes, HeaderWords::Phrase)));
  }
  std::string address(const char* s) const {
    return masked ? text_of(unmasked(s).c_str()) : text_of(s);
  }
};

// Walks a parsed list, the members of groups in their place (as deep as group_depth allows).
void add_mailboxes(InternetAddressList* list, bool in_group, const Reading& reading,
                   std::vector<Mailbox>& out) {
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      add_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), true, reading,
                    out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    out.push_back({reading.name(internet_address_get_name(a)),
                   reading.address(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))),
                   in_group});
  }
}

// The deepest nesting of groups in an address list: each ":" outside quoted strings (with
// backslash escapes), nested comments and angle brackets opens a group, each ";" closes one.
size_t group_depth(std::string_view s) {
  size_t depth = 0, deepest = 0, comments = 0;
  bool quoted = false, angle = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted || comments > 0) {
      if (c == '\\')
        ++i;
      else if (quoted && c == '"')
        quoted = false;
      else if (!quoted && c == '(')
        ++comments;
      else if (!quoted && c == ')')
        --comments;
    } else if (angle) {
      angle = c != '>';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comments = 1;
    } else if (c == '<') {
      angle = true;
    } else if (c == ':') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ';' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::vector<Mailbox> read_mailboxes(std::string_view raw_value) {
  return read_mailboxes_in_pieces(raw_value, kHeaderPieceBytes);
}

std::vector<Mailbox> read_mailboxes_in_pieces(std::string_view raw_value, size_t piece_bytes) {
  ensure_gmime();
  std::vector<Mailbox> out;
  std::string text = join_split_base64_words(raw_value);
  text.resize(std::min(text.find('\0'), text.size()));  // GMime reads up to a NUL
  if (group_depth(text) > kMaxGroupDepth) return out;
  Reading reading{text.size() > piece_bytes && text.find("=?") != std::string::npos, piece_bytes};
  if (reading.masked) text = masked(text);
  if (InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str())) {
    add_mailboxes(list, false, reading, out);
    g_object_unref(list);
  }
  return out;
}

}  // namespace qo
