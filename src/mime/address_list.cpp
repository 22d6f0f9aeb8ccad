#include "mime/address_list.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

#include "mime/mime_message.h"
#include "records/utf8.h"

namespace qo {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string text_of(const char* s) { return utf8::repaired(s ? s : ""); }

// Walks a parsed list, the members of groups in their place (as deep as group_depth allows).
void add_mailboxes(InternetAddressList* list, bool in_group, std::vector<Mailbox>& out) {
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      add_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), true, out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    out.push_back({text_of(internet_address_get_name(a)),
                   text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))),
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
  ensure_gmime();
  std::vector<Mailbox> out;
  std::string text = join_split_base64_words(raw_value);
  text.resize(std::min(text.find('\0'), text.size()));  // GMime reads up to a NUL
  if (group_depth(text) > kMaxGroupDepth) return out;
  if (InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str())) {
    add_mailboxes(list, false, out);
    g_object_unref(list);
  }
  return out;
}

}  // namespace qo
