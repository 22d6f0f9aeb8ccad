/*
 * Gives meaning to framed IMAP responses. classify splits one into a continuation, untagged or
 * tagged line with its word and the rest; the read_* functions take that rest and, mostly through
 * parse_args, turn LIST, STATUS, FETCH, BODYSTRUCTURE and SEARCH data into records. read_fetch
 * returns views into the response buffer plus its own unescaped copies, and ImapFetched::from
 * copies such a view into owning strings so it can outlive that buffer.
 */
#include "imap_service/imap_responses.h"

#include <deque>

#include "records/ascii.h"

namespace qo {

namespace {

template <class Opt>
std::optional<std::string_view> find_section(const Opt& sections, std::string_view name) {
  // The first section whose name matches, ignoring case, decides; a NIL content and a missing name
  // both give nullopt.
  for (const auto& [sec, content] : sections)
    if (ascii::iequals(sec, name)) {
      if (!content) return std::nullopt;
      return std::string_view(*content);
    }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ImapFetchView::section(std::string_view name) const {
  return find_section(sections, name);
}

std::optional<std::string_view> ImapFetchView::message() const {
  // The RFC822 item comes first; otherwise the BODY[] section, stored under the empty name.
  if (rfc822) return rfc822;
  return section("");
}

ImapFetched ImapFetched::from(const ImapFetchView& v) {
  ImapFetched f;
  f.seq = v.seq;
  f.uid = v.uid;
  f.size = v.size;
  if (v.rfc822) f.rfc822.emplace(*v.rfc822);
  if (v.header) f.header.emplace(*v.header);
  if (v.bodystructure) f.bodystructure.emplace(*v.bodystructure);
  if (v.flags) f.flags.emplace(v.flags->begin(), v.flags->end());
  if (v.internal_date) f.internal_date.emplace(*v.internal_date);
  for (const auto& [sec, content] : v.sections) {
    std::optional<std::string> c;
    if (content) c.emplace(*content);
    f.sections.emplace_back(std::string(sec), std::move(c));
  }
  return f;
}

std::optional<std::string_view> ImapFetched::section(std::string_view name) const {
  return find_section(sections, name);
}

std::optional<std::string_view> ImapFetched::message() const {
  if (rfc822) return std::string_view(*rfc822);
  return section("");
}

namespace imap {

std::optional<uint64_t> parse_u64(std::string_view t) {
  // UINT64_MAX has 20 digits, so longer texts are refused at once; the check before each step
  // refuses overflow, as in 18446744073709551616. Signs and blanks fail the digit test.
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view t) {
  auto v = parse_u64(t);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

bool ResponseLine::is(std::string_view w) const { return ascii::iequals(word, w); }

namespace {

// The next blank-separated word of `s` from `pos`; moves `pos` past it and one blank.
std::string_view next_word(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && s[pos] != ' ' && s[pos] != '\r' && s[pos] != '\n') ++pos;
  std::string_view w = s.substr(start, pos - start);
  if (pos < s.size() && s[pos] == ' ') ++pos;
  return w;
}

}  // namespace

Result<ResponseLine> classify(std::string_view r) {
  ResponseLine line;
  if (r.empty() || r.back() != '\n') return err("missing line end");
  if (r[0] == '+') {
    line.kind = ResponseLine::Kind::Continuation;
    size_t pos = 1;
    if (pos < r.size() && r[pos] == ' ') ++pos;
    line.rest = r.substr(pos);
    return line;
  }
  size_t pos = 0;
  if (r[0] == '*') {
    if (r.size() < 2 || r[1] != ' ') return err("malformed untagged response");
    pos = 2;
    line.kind = ResponseLine::Kind::Untagged;
    std::string_view w = next_word(r, pos);
    // A leading digit marks a message number, as in "* 12 FETCH (...)", and the name is the next
    // word; "* OK ready" has none.
    if (!w.empty() && w[0] >= '0' && w[0] <= '9') {
      auto n = parse_u32(w);
      if (!n) return err("malformed message number");
      line.number = n;
      w = next_word(r, pos);
    }
    if (w.empty()) return err("untagged response without a name");
    line.word = w;
  } else {
    line.kind = ResponseLine::Kind::Tagged;
    line.tag = next_word(r, pos);
    if (line.tag.empty()) return err("response without a tag");
    line.word = next_word(r, pos);
    if (line.word.empty()) return err("tagged response without a status");
  }
  // rest starts after the word and one blank and keeps the line end, which parse_args needs.
  line.rest = r.substr(pos);
  return line;
}

StatusText read_status_text(std::string_view rest) {
  StatusText st;
  size_t end = rest.size();
  while (end > 0 && (rest[end - 1] == '\n' || rest[end - 1] == '\r')) --end;
  std::string_view s = rest.substr(0, end);
  // A leading response code is split off: "[UIDNEXT 5] Ready" gives code "UIDNEXT 5" and text
  // "Ready"; with no ']' the whole text stays text.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos) {
      st.code = s.substr(1, close - 1);
      s.remove_prefix(close + 1);
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    }
  }
  st.text = s;
  return st;
}

std::vector<std::string> read_capabilities(std::string_view text) {
  std::vector<std::string> caps;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view w = next_word(text, pos);
    if (w.empty()) {
      // At CR or LF next_word returns an empty word without moving, so pos is stepped here to keep
      // the loop advancing.
      if (pos < text.size()) ++pos;
      continue;
    }
    caps.emplace_back(w);
  }
  return caps;
}

Result<ImapMailbox> read_list(std::string_view rest, const Limits& limits) {
  auto args = parse_args(rest, limits);
  if (!args) return std::move(args).take_error();
  auto& a = *args;
  // A LIST response is (attributes) delimiter name, as (\HasNoChildren) "/" INBOX.
  if (a.size() != 3 || a[0].kind != Arg::Kind::List) return err("malformed LIST response");
  ImapMailbox m;
  for (const auto& attr : a[0].items) {
    if (attr.kind != Arg::Kind::Atom) return err("malformed LIST attributes");
    m.attributes.emplace_back(attr.text);
  }
  // A NIL delimiter is accepted and leaves m.delimiter untouched.
  if (a[1].kind == Arg::Kind::Quoted || a[1].kind == Arg::Kind::Literal)
    m.delimiter = a[1].str();
  else if (a[1].kind != Arg::Kind::Nil)
    return err("malformed LIST delimiter");
  if (!a[2].is_astring()) return err("malformed LIST mailbox name");
  m.name = a[2].str();
  return m;
}

Result<ImapMailboxStatus> read_status(std::string_view rest, const Limits& limits) {
  auto args = parse_args(rest, limits);
  if (!args) return std::move(args).take_error();
  auto& a = *args;
  if (a.size() != 2 || !a[0].is_astring() || a[1].kind != Arg::Kind::List)
    return err("malformed STATUS response");
  ImapMailboxStatus st;
  st.mailbox = a[0].str();
  const auto& items = a[1].items;
  // Items alternate name and value, as (MESSAGES 3 UIDNEXT 9); both must be atoms, even for names
  // not read below.
  if (items.size() % 2 != 0) return err("malformed STATUS items");
  for (size_t i = 0; i < items.size(); i += 2) {
    if (items[i].kind != Arg::Kind::Atom || items[i + 1].kind != Arg::Kind::Atom)
      return err("malformed STATUS items");
    std::string_view name = items[i].text;
    std::optional<uint32_t>* slot = nullptr;
    if (ascii::iequals(name, "MESSAGES"))
      slot = &st.messages;
    else if (ascii::iequals(name, "RECENT"))
      slot = &st.recent;
    else if (ascii::iequals(name, "UIDNEXT"))
      slot = &st.uid_next;
    else if (ascii::iequals(name, "UIDVALIDITY"))
      slot = &st.uid_validity;
    else if (ascii::iequals(name, "UNSEEN"))
      slot = &st.unseen;
    if (!slot) continue;  // an item we do not read (HIGHESTMODSEQ, SIZE, ...)
    // A value past 2^32 - 1 fails the whole response.
    auto v = parse_u32(items[i + 1].text);
    if (!v) return err("malformed STATUS number");
    *slot = v;
  }
  return st;
}

namespace {

// NIL gives nullopt with ok true; a kind that is no string sets ok false. An escaped quoted string
// is unescaped into storage, a deque, so views to earlier entries stay valid as more are pushed.
std::optional<std::string_view> nstring(const Arg& a, bool& ok, std::deque<std::string>& storage) {
  ok = true;
  if (a.kind == Arg::Kind::Nil) return std::nullopt;
  if (a.kind == Arg::Kind::Literal) return a.text;
  if (a.kind == Arg::Kind::Quoted) {
    if (!a.escaped) return a.text;
    storage.push_back(a.str());
    return std::string_view(storage.back());
  }
  ok = false;
  return std::nullopt;
}

}  // namespace

Result<ImapFetchView> read_fetch(uint32_t seq, std::string_view rest, const Limits& limits) {
  Limits fetch_limits = limits;
  // Deep lists are kept whole here, so a BODYSTRUCTURE nested past max_depth still yields its raw
  // text instead of failing the FETCH.
  fetch_limits.keep_deep_lists = true;
  auto args = parse_args(rest, fetch_limits);
  if (!args) return std::move(args).take_error();
  auto& a = *args;
  if (a.size() != 1 || a[0].kind != Arg::Kind::List) return err("malformed FETCH response");
  const auto& items = a[0].items;
  // Items alternate name and value, so an odd count means a name lost its value.
  if (items.size() % 2 != 0) return err("FETCH item without a value");
  ImapFetchView v;
  v.seq = seq;
  for (size_t i = 0; i < items.size(); i += 2) {
    const Arg& name = items[i];
    const Arg& val = items[i + 1];
    if (name.kind != Arg::Kind::Atom) return err("malformed FETCH item name");
    std::string_view n = name.text;
    bool ok = true;
    if (ascii::iequals(n, "UID")) {
      auto u = val.kind == Arg::Kind::Atom ? parse_u32(val.text) : std::nullopt;
      if (!u) return err("malformed UID");
      v.uid = u;
    } else if (ascii::iequals(n, "RFC822.SIZE")) {
      auto s = val.kind == Arg::Kind::Atom ? parse_u64(val.text) : std::nullopt;
      if (!s) return err("malformed RFC822.SIZE");
      v.size = s;
    } else if (ascii::iequals(n, "RFC822")) {
      v.rfc822 = nstring(val, ok, v.unescaped);
    } else if (ascii::iequals(n, "RFC822.HEADER")) {
      v.header = nstring(val, ok, v.unescaped);
    } else if (ascii::iequals(n, "BODYSTRUCTURE") || ascii::iequals(n, "BODY")) {
      // BODY with no section carries a body structure too, kept as its raw list text.
      if (val.kind != Arg::Kind::List) return err(kMalformedBodyStructure);
      v.bodystructure = val.text;
    } else if (ascii::iequals(n, "FLAGS")) {
      if (val.kind != Arg::Kind::List) return err("malformed FLAGS");
      std::vector<std::string_view> flags;
      for (const auto& f : val.items) {
        if (f.kind != Arg::Kind::Atom) return err("malformed FLAGS");
        flags.push_back(f.text);
      }
      v.flags = std::move(flags);
    } else if (ascii::iequals(n, "INTERNALDATE")) {
      // Only an unescaped quoted date is accepted, so the date can stay a view into the buffer.
      if (val.kind != Arg::Kind::Quoted || val.escaped) return err("malformed INTERNALDATE");
      v.internal_date = val.text;
    } else if (n.size() >= 5 && ascii::iequals(n.substr(0, 5), "BODY[")) {
      // The name lies between "BODY[" and the last ']': "BODY[HEADER]<0>" is stored as HEADER and
      // "BODY[]" as the empty name message() looks up.
      size_t close = n.rfind(']');
      if (close == std::string_view::npos || close < 5) return err("malformed BODY section");
      v.sections.emplace_back(n.substr(5, close - 5), nstring(val, ok, v.unescaped));
    }
    // Any other item (ENVELOPE, MODSEQ, BINARY[...], X-...) is skipped with its value.
    if (!ok) return err("malformed FETCH value");
  }
  return v;
}

namespace {

// The texts of the atoms and strings in `a`, nested lists walked in order, NIL skipped.
void add_words(std::vector<std::string>& out, const Arg& a) {
  if (a.kind == Arg::Kind::List) {
    for (const auto& item : a.items) add_words(out, item);
  } else if (a.kind != Arg::Kind::Nil) {
    out.push_back(a.str());
  }
}

std::vector<std::string> words_at(const std::vector<Arg>& items, size_t at) {
  std::vector<std::string> out;
  if (at < items.size()) add_words(out, items[at]);
  return out;
}

// A disposition is (type (params)) or NIL.
std::vector<std::string> disposition_at(const std::vector<Arg>& items, size_t at) {
  if (at >= items.size() || items[at].kind != Arg::Kind::List) return {};
  return words_at(items, at);
}

std::string text_at(const std::vector<Arg>& items, size_t at) {
  return at < items.size() ? items[at].str() : std::string();
}

// Declared ahead because multipart and message/rfc822 parts recurse through it.
ImapBodyPart read_body_part(const Arg& part);

// Parts, then subtype, parameters, disposition, language, location.
ImapBodyPart read_multipart(const std::vector<Arg>& items) {
  ImapBodyPart p;
  p.type = "MULTIPART";
  size_t i = 0;
  // Each leading list is a child part; the first other item is the subtype, followed by parameters
  // and disposition.
  while (i < items.size() && items[i].kind == Arg::Kind::List)
    p.parts.push_back(read_body_part(items[i++]));
  p.subtype = text_at(items, i);
  p.params = words_at(items, i + 1);
  p.disposition = disposition_at(items, i + 2);
  return p;
}

// Type, subtype, parameters, id, description, encoding, size; then the line count of a text part,
// or the envelope, body and line count of a message/rfc822; then MD5, disposition, language,
// location.
ImapBodyPart read_single_part(const std::vector<Arg>& items) {
  ImapBodyPart p;
  // With fewer than two items the part is returned empty.
  if (items.size() < 2) return p;
  p.type = items[0].str();
  p.subtype = items[1].str();
  p.params = words_at(items, 2);
  // Basic fields fill items 0 to 6, so extension data, MD5 first, starts at 7; a TEXT part adds
  // its line count (8) and a MESSAGE/RFC822 part adds envelope, body and line count (10).
  // Disposition follows MD5.
  size_t extension = 7;
  if (ascii::iequals(p.type, "TEXT")) {
    extension = 8;
  } else if (ascii::iequals(p.type, "MESSAGE") && ascii::iequals(p.subtype, "RFC822")) {
    if (items.size() > 8 && items[8].kind == Arg::Kind::List)
      p.parts.push_back(read_body_part(items[8]));
    extension = 10;
  }
  p.disposition = disposition_at(items, extension + 1);
  return p;
}

ImapBodyPart read_body_part(const Arg& part) {
  const auto& items = part.items;
  // A body whose first item is a list is multipart; anything else, even an empty list, is read as
  // a single part.
  if (!items.empty() && items[0].kind == Arg::Kind::List) return read_multipart(items);
  return read_single_part(items);
}

}  // namespace

Result<ImapBodyPart> read_bodystructure(std::string_view raw, const Limits& limits) {
  // parse_args requires a line end, which the raw list text lacks; the Args point into this local
  // copy, so everything kept from them is copied into strings.
  const std::string line = std::string(raw) + "\r\n";
  auto args = parse_args(line, limits);
  if (!args || args->size() != 1 || (*args)[0].kind != Arg::Kind::List)
    return err(kMalformedBodyStructure);
  return read_body_part((*args)[0]);
}

Status read_search(std::string_view rest, std::vector<uint32_t>& out, size_t max_count) {
  size_t i = 0;
  const size_t n = rest.size();
  // Numbers are separated by blanks up to the line end: "2 84 882\r\n" appends 2, 84 and 882.
  while (i < n) {
    char c = rest[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') break;
    uint64_t v = 0;
    size_t start = i;
    while (i < n && rest[i] >= '0' && rest[i] <= '9') {
      // Checked after each digit, so v never exceeds 10 * UINT32_MAX + 9 and cannot wrap;
      // 4294967296 is refused.
      v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
      if (v > UINT32_MAX) return err("malformed SEARCH number");
      ++i;
    }
    // A number must be followed by a blank, a line end or the text's end: "12a" is refused, and so
    // is any non-digit.
    if (i == start || (i < n && rest[i] != ' ' && rest[i] != '\r' && rest[i] != '\n'))
      return err("malformed SEARCH response");
    // max_count bounds out's whole size, numbers from earlier calls included.
    if (out.size() >= max_count) return err(kTooManyNumbers);
    out.push_back(static_cast<uint32_t>(v));
  }
  return {};
}

}  // namespace imap
}  // namespace qo
