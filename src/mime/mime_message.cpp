#include "mime/mime_message.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "mime/gmime_library.h"
#include "mime/header_params.h"
#include "records/ascii.h"
#include "records/base64.h"
#include "records/percent_escapes.h"
#include "records/utf8.h"

namespace qo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) { return ascii::trim(s, " \t\r\n"); }

// One line of `s` starting at `pos`: [begin, end) is its content without CR LF / LF, `next` the
// position after its line break (s.size() for the last line).
struct Line {
  size_t begin, end, next;
  bool has_break;
};

Line line_at(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return {pos, s.size(), s.size(), false};
  size_t end = nl;
  if (end > pos && s[end - 1] == '\r') --end;
  return {pos, end, nl + 1, true};
}

// Tells `passed` of a scan's progress over `text` in stretches of at least kScanStepBytes.
class ScanPacer {
 public:
  ScanPacer(std::string_view text, const ScanPassed& passed) : text_(text), passed_(passed) {}
  // The scan has read `text` up to `pos` (just after a line break, or its end).
  void reached(size_t pos) {
    if (!passed_ || pos - told_ < kScanStepBytes) return;
    passed_(text_.substr(told_, pos - told_));
    told_ = pos;
  }

 private:
  std::string_view text_;
  const ScanPassed& passed_;
  size_t told_ = 0;
};

// Where a header section ended: the start of the body, and the 1-based number of the line that
// is not a field when that line ended it (0 when none did).
struct SectionEnd {
  size_t body_begin = 0;
  size_t bad_line = 0;
};

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 33 || c > 126 || c == ':') return false;
  return true;
}

// The field name of a "name: value" line (blanks before the colon dropped); empty when the line
// is not a header field.
std::string_view field_name_of(std::string_view content) {
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = content.substr(0, colon);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  return valid_field_name(name) ? name : std::string_view{};
}

// Reads the header section of `s` from `pos`, which is the start of line number `number` + 1,
// handing each field to `take` once it is whole (its value unfolded, not trimmed; `take` may move
// from it). A line that is not a field ends the section there (the body begins at that line).
// `passed` is told of the stretches passed.
template <class Take>
SectionEnd scan_fields(std::string_view s, size_t pos, size_t number, Take&& take,
                       const ScanPassed& passed) {
  ScanPacer pacer(s, passed);
  MimeHeader field;
  bool open = false;
  auto hand_over = [&] {
    if (open) take(field);
    open = false;
  };
  while (pos < s.size()) {
    Line l = line_at(s, pos);
    ++number;
    std::string_view content = s.substr(l.begin, l.end - l.begin);
    if (content.empty()) {
      hand_over();
      return {l.next, 0};
    }
    if (is_blank(content.front())) {
      if (!open) return {l.begin, number};
      field.raw_value.append(content);
    } else {
      std::string_view name = field_name_of(content);
      hand_over();
      if (name.empty()) return {l.begin, number};
      field.name.assign(name);
      field.raw_value.assign(content.substr(content.find(':') + 1));
      open = true;
    }
    pos = l.next;
    pacer.reached(pos);
  }
  hand_over();
  return {s.size(), 0};
}

struct HeaderScan {
  std::vector<MimeHeader> headers;
  size_t body_begin = 0;
  size_t bad_line = 0;  // 1-based number of the first line that is not a field; 0 when none
};

// The fields of scan_fields that `kept` keeps, as a list.
HeaderScan scan_headers(std::string_view s, size_t pos = 0, size_t number = 0,
                        const KeptFields& kept = KeptFields::every(),
                        const ScanPassed& passed = {}) {
  HeaderScan scan;
  auto keep = [&](MimeHeader& field) {
    if (kept.keeps(field.name)) scan.headers.push_back(std::move(field));
  };
  const SectionEnd end = scan_fields(s, pos, number, keep, passed);
  scan.body_begin = end.body_begin;
  scan.bad_line = end.bad_line;
  return scan;
}

// Where the header section of a whole message or header block begins: when its first line is no
// header field but one of the next kMaxStrayLines lines is, the lines before that field (an mbox
// "From " separator, a blank line, a line of garbage) are passed over and belong to neither the
// header nor the body. Otherwise the section begins at the first line.
struct SectionStart {
  size_t pos = 0;
  size_t number = 0;  // lines before it
};

SectionStart top_section_start(std::string_view s) {
  size_t pos = 0;
  for (size_t number = 0; number <= kMaxStrayLines && pos < s.size(); ++number) {
    Line l = line_at(s, pos);
    if (!field_name_of(s.substr(l.begin, l.end - l.begin)).empty()) return {pos, number};
    pos = l.next;
  }
  return {};
}

HeaderScan scan_top_headers(std::string_view s, const KeptFields& kept = KeptFields::every(),
                            const ScanPassed& passed = {}) {
  const SectionStart start = top_section_start(s);
  return scan_headers(s, start.pos, start.number, kept, passed);
}

void finish_values(std::vector<MimeHeader>& headers) {
  for (auto& h : headers) h.raw_value = std::string(trim(h.raw_value));
}

const MimeHeader* find_header(const std::vector<MimeHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii::iequals(h.name, name)) return &h;
  return nullptr;
}

bool is_token_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// A Base64 encoded word "=?charset?B?text?=" starting at `at`: its charset, its text and the
// position after it; none when no such word starts there. Neither part reaches past the next "?",
// so looking for words all along a value reads it a bounded number of times.
struct Base64Word {
  std::string_view charset;
  std::string_view text;
  size_t end;
};

std::optional<Base64Word> base64_word_at(std::string_view s, size_t at) {
  if (s.substr(at, 2) != "=?") return std::nullopt;
  const size_t mark = s.find('?', at + 2);
  if (mark == std::string_view::npos || mark == at + 2 || mark + 2 >= s.size() ||
      (s[mark + 1] != 'B' && s[mark + 1] != 'b') || s[mark + 2] != '?')
    return std::nullopt;
  const size_t close = mark + 3 + base64::leading_chars(s.substr(mark + 3));
  if (s.substr(close, 2) != "?=") return std::nullopt;
  Base64Word w{s.substr(at + 2, mark - at - 2), s.substr(mark + 3, close - mark - 3), close + 2};
  if (w.charset.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return w;
}

// The words of an unstructured header value as GMime's decoder reads them. A word that begins
// with "=?charset?X?" (X one of B, b, Q, q; the charset may hold blanks) reaches to the next "?="
// wherever it is, blanks included, and may be an encoded word. When no "?=" follows, the word is
// plain text from its "=?" on, and when the "?X?" is missing it is plain text up to that point
// and on. Any other word is plain text up to a blank or a "=?". Blanks between two encoded words
// are dropped; blanks before plain text are kept. So a value decodes as the concatenation of its
// pieces when each cut lies just before a plain word: nothing read there looks back past it.
// (Blanks are spaces, tabs, CR and LF.) GMime's reader of phrases splits words at more places
// (specials such as ',' or '"' stand alone) but finds encoded words and keeps or drops blanks the
// same way, so the same cuts serve it.
//
// The next '?' and the next "?=" are each remembered once found, so reading a whole value word
// by word reads it a bounded number of times, whereas GMime looks for a "?=" to the end of the
// value for every "=?" that has none.
class TextWords {
 public:
  struct Word {
    size_t end;
    bool plain;  // read as plain text whatever comes before it
  };
  explicit TextWords(std::string_view s) : s_(s), mark_(s.find('?')), close_(s.find("?=")) {}

  // The first position at or after `at` that is not a blank (the value's size when none).
  size_t next_word(size_t at) const {
    while (at < s_.size() && is_text_blank(s_[at])) ++at;
    return at;
  }
  // The word that begins at `at` (not a blank). Calls must come in increasing order of `at`.
  Word word_at(size_t at) {
    if (s_.substr(at, 2) != "=?") return {plain_end(at), true};
    const size_t q = after(mark_, '?', at + 2);
    if (q == std::string_view::npos || q + 2 >= s_.size() ||
        std::string_view("BbQq").find(s_[q + 1]) == std::string_view::npos || s_[q + 2] != '?')
      return {plain_end(std::min(q, s_.size())), true};
    const size_t close = after(close_, "?=", q + 3);
    if (close == std::string_view::npos) return {plain_end(at + 2), true};
    return {close + 2, false};
  }

 private:
  static bool is_text_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // The first `what` at or after `from`, kept in `found` for later calls with a larger `from`.
  template <class What>
  size_t after(size_t& found, What what, size_t from) {
    if (found != std::string_view::npos && found < from) found = s_.find(what, from);
    return found;
  }
  size_t plain_end(size_t from) const {
    while (from < s_.size() && !is_text_blank(s_[from]) && s_.substr(from, 2) != "=?") ++from;
    return from;
  }

  std::string_view s_;
  size_t mark_, close_;
};

void fill_part_facts(MimePart& part) {
  part.media_type = "text/plain";
  part.charset = "us-ascii";
  if (const MimeHeader* ct = find_header(part.headers, "content-type")) {
    std::string_view v = ct->raw_value;
    std::string_view type_text = trim(v.substr(0, v.find(';')));
    size_t slash = type_text.find('/');
    if (slash != std::string_view::npos) {
      std::string_view type = trim(type_text.substr(0, slash));
      std::string_view subtype = trim(type_text.substr(slash + 1));
      if (is_token(type) && is_token(subtype)) {
        part.media_type = ascii::lower(type) + "/" + ascii::lower(subtype);
        part.content_type_params = header_params(v);
        auto cs = part.content_type_params.find("charset");
        if (cs != part.content_type_params.end() && !trim(cs->second).empty())
          part.charset = ascii::lower(trim(cs->second));
      }
    }
  }
  if (const MimeHeader* cd = find_header(part.headers, "content-disposition"))
    part.disposition_params = header_params(cd->raw_value);
  if (const MimeHeader* te = find_header(part.headers, "content-transfer-encoding")) {
    std::string_view v = trim(te->raw_value);
    size_t stop = 0;
    while (stop < v.size() && is_token_char(static_cast<unsigned char>(v[stop]))) ++stop;
    part.transfer_encoding = ascii::lower(v.substr(0, stop));
  }
}

bool only_blanks(std::string_view s) {
  for (char c : s)
    if (!is_blank(c)) return false;
  return true;
}

enum class Delim { None, Part, Close };

Delim delimiter_kind(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-') return Delim::None;
  if (line.substr(2, boundary.size()) != boundary) return Delim::None;
  std::string_view rest = line.substr(2 + boundary.size());
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-' && only_blanks(rest.substr(2)))
    return Delim::Close;
  return only_blanks(rest) ? Delim::Part : Delim::None;
}

// Hands `text` to `scan` whole, or with `passed` in stretches ending after a line break (a
// quoted-printable line is decoded alone, so the stretches give what the whole gives).
template <class Scan>
void scan_in_stretches(std::string_view text, const ScanPassed& passed, Scan&& scan) {
  if (!passed) return scan(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.size();
    if (end - pos > kScanStepBytes) {
      size_t nl = text.find('\n', pos + kScanStepBytes - 1);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    scan(text.substr(pos, end - pos));
    passed(text.substr(pos, end - pos));
    pos = end;
  }
}

void parse_part(std::string_view bytes, int depth, MimePart& part, const ScanPassed& passed);

void split_multipart(std::string_view body, std::string_view boundary, int depth, MimePart& part,
                     const ScanPassed& passed) {
  size_t pos = 0;
  bool open = false;
  size_t part_begin = 0;
  ScanPacer pacer(body, passed);
  auto close_part = [&](size_t line_begin) {
    size_t end = line_begin;
    if (end > part_begin && body[end - 1] == '\n') --end;
    if (end > part_begin && body[end - 1] == '\r') --end;
    MimePart child;
    parse_part(body.substr(part_begin, end - part_begin), depth + 1, child, passed);
    part.subparts.push_back(std::move(child));
  };
  while (pos < body.size()) {
    Line l = line_at(body, pos);
    Delim d = delimiter_kind(body.substr(l.begin, l.end - l.begin), boundary);
    if (d != Delim::None) {
      if (open) close_part(l.begin);
      if (d == Delim::Close) return;
      open = true;
      part_begin = l.next;
    }
    pos = l.next;
    pacer.reached(pos);
  }
  if (open) {
    MimePart child;
    parse_part(body.substr(part_begin), depth + 1, child, passed);
    part.subparts.push_back(std::move(child));
  }
}

void parse_part_body(std::string_view bytes, size_t body_begin, int depth, MimePart& part,
                     const ScanPassed& passed) {
  finish_values(part.headers);
  fill_part_facts(part);
  part.body = bytes.substr(body_begin);
  if (part.media_type.rfind("multipart/", 0) == 0 && depth < kMaxMimeDepth) {
    auto b = part.content_type_params.find("boundary");
    if (b != part.content_type_params.end() && !b->second.empty())
      split_multipart(part.body, b->second, depth, part, passed);
  }
}

void parse_part(std::string_view bytes, int depth, MimePart& part, const ScanPassed& passed) {
  HeaderScan scan = scan_headers(bytes);
  part.headers = std::move(scan.headers);
  parse_part_body(bytes, scan.body_begin, depth, part, passed);
}

std::string header_error(size_t line) {
  return fmt::format("Failed to parse message: line {} of the header is not a header field", line);
}

// Quoted-printable decoding into `out` (a std::string, or a ByteCount to learn the size alone).
template <class Out>
void quoted_printable_decode_into(std::string_view in, Out& out) {
  size_t pos = 0;
  while (pos < in.size()) {
    Line l = line_at(in, pos);
    std::string_view content = in.substr(l.begin, l.end - l.begin);
    while (!content.empty() && is_blank(content.back())) content.remove_suffix(1);
    bool soft = false;
    for (size_t i = 0; i < content.size(); ++i) {
      char c = content[i];
      if (c != '=') {
        out.push_back(c);
        continue;
      }
      if (i + 1 == content.size()) {
        soft = true;
        break;
      }
      if (i + 2 < content.size()) {
        int hi = hex_digit_value(content[i + 1]);
        int lo = hex_digit_value(content[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      out.push_back('=');  // not an escape: kept as it stands
    }
    if (l.has_break && !soft) out.append(in.substr(l.end, l.next - l.end));
    pos = l.next;
  }
}

struct ByteCount {
  size_t bytes = 0;
  void push_back(char) { ++bytes; }
  void append(std::string_view s) { bytes += s.size(); }
};

// Whether text in `charset` is read as UTF-8 (also when none is named).
bool read_as_utf8(std::string_view charset) {
  std::string cs = ascii::lower(trim(charset));
  return cs.empty() || cs == "us-ascii" || cs == "ascii" || cs == "utf-8" || cs == "utf8";
}

// Text in a charset made valid UTF-8 a stretch at a time. A character cut by a stretch's end
// waits for the next stretch, so the stretches' texts joined are the text of the whole.
class TextConversion {
 public:
  explicit TextConversion(std::string_view charset) {
    if (read_as_utf8(charset)) return;
    std::string cs = ascii::lower(trim(charset));
    ensure_gmime();
    cd_ = g_mime_iconv_open("UTF-8", cs.c_str());
  }
  ~TextConversion() {
    if (cd_ != kNone) g_mime_iconv_close(cd_);
  }
  TextConversion(const TextConversion&) = delete;
  TextConversion& operator=(const TextConversion&) = delete;

  // Appends the text of the next stretch to `out`, but for a character it cuts short.
  void add(std::string_view bytes, std::string& out) {
    std::string joined;
    if (!waiting_.empty()) bytes = joined = std::move(waiting_) + std::string(bytes);
    waiting_.clear();
    if (cd_ == kNone) return add_utf8(bytes, out);
    convert(bytes, false, out);
  }
  // Appends what still waits (a character the text ends inside), as it stands.
  void finish(std::string& out) {
    std::string rest = std::move(waiting_);
    waiting_.clear();
    if (cd_ == kNone) return out.append(utf8::repaired(rest)), void();
    convert(rest, true, out);
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  // The bytes at the end of `text` that begin a sequence it cuts short.
  static size_t cut_sequence(std::string_view text) {
    for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
      auto lead = static_cast<unsigned char>(text[text.size() - back]);
      if (lead < 0x80) return 0;
      if (lead < 0xC0) continue;  // a continuation byte
      size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
      return length > back ? back : 0;
    }
    return 0;
  }

  void add_utf8(std::string_view text, std::string& out) {
    const size_t whole = text.size() - cut_sequence(text);
    const size_t start = out.size();
    out.append(text.substr(0, whole));
    waiting_.assign(text.substr(whole));
    if (!utf8::is_valid(std::string_view(out).substr(start))) {
      std::string repaired = utf8::repaired(std::string_view(out).substr(start));
      out.replace(start, std::string::npos, repaired);
    }
  }

  // iconv over `bytes`; a sequence cut short at their end waits for the next stretch unless
  // `last`. An unconvertible byte becomes U+FFFD.
  void convert(std::string_view bytes, bool last, std::string& out) {
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    std::array<char, 4096> buf;
    while (true) {
      char* o = buf.data();
      size_t o_left = buf.size();
      size_t r = iconv(cd_, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &o, &o_left);
      out.append(buf.data(), o);
      if (r != static_cast<size_t>(-1)) {
        if (in_left == 0) {
          // Flush any shift state.
          o = buf.data();
          o_left = buf.size();
          iconv(cd_, nullptr, nullptr, &o, &o_left);
          out.append(buf.data(), o);
          return;
        }
        continue;
      }
      if (errno == E2BIG) continue;
      if (errno == EINVAL && !last) return waiting_.assign(in, in_left), void();
      // EILSEQ or EINVAL: an unconvertible or truncated sequence. Mark it and go on.
      out.append(utf8::kReplacement);
      if (errno == EINVAL || in_left == 0) return;
      ++in;
      --in_left;
      if (in_left == 0) return;
    }
  }

  iconv_t cd_ = kNone;  // kNone: read as UTF-8
  std::string waiting_;
};

}  // namespace

std::string charset_to_utf8(std::string_view bytes, std::string_view charset) {
  if (read_as_utf8(charset)) return utf8::repaired(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  TextConversion conversion(charset);
  conversion.add(bytes, out);
  conversion.finish(out);
  utf8::repair(out);
  return out;
}

std::string join_split_base64_words(std::string_view raw_value) {
  std::string out;
  size_t at = 0;  // the start of the value not yet copied
  for (size_t start = raw_value.find("=?"); start != std::string_view::npos;
       start = raw_value.find("=?", start + 2)) {
    auto first = base64_word_at(raw_value, start);
    if (!first) continue;
    std::optional<std::string> bytes = base64::decode_mime(first->text);
    size_t end = first->end;
    size_t words = 1;
    while (bytes) {
      const size_t next = raw_value.find_first_not_of(" \t", end);
      if (next == std::string_view::npos || next == end) break;
      auto word = base64_word_at(raw_value, next);
      if (!word || !ascii::iequals(word->charset, first->charset)) break;
      auto more = base64::decode_mime(word->text);
      if (!more) break;
      *bytes += *more;
      end = word->end;
      ++words;
    }
    if (words == 1) continue;
    out.append(raw_value.substr(at, start - at));
    out += fmt::format("=?{}?B?{}?=", first->charset, base64::encode(*bytes));
    at = end;
    start = end - 2;
  }
  out.append(raw_value.substr(at));
  return out;
}

std::string decode_header_text(std::string_view raw_value) {
  return decode_header_text_in_pieces(raw_value, kHeaderPieceBytes);
}

std::string decode_header_text_in_pieces(std::string_view raw_value, size_t piece_bytes) {
  std::string text = join_split_base64_words(raw_value);
  for (char& c : text)
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
  return utf8::repaired(gmime_decoded_in_pieces(text, piece_bytes, HeaderWords::Text));
}

std::string gmime_decoded_in_pieces(std::string_view text, size_t piece_bytes, HeaderWords kind) {
  ensure_gmime();
  auto* const decode = kind == HeaderWords::Text ? g_mime_utils_header_decode_text
                                                 : g_mime_utils_header_decode_phrase;
  std::string out;
  std::string piece;
  size_t begin = 0;
  // Decodes the piece up to `end`; false when its text ended early. GMime's text ends at the
  // first NUL a word decodes to, and so did the whole value's: a plain word added to the piece
  // shows whether it came through.
  auto decode_piece = [&](size_t end) {
    constexpr std::string_view kPieceEnd = " \x01\x02";
    piece.assign(text, begin, end - begin);
    piece += kPieceEnd;
    char* decoded = decode(nullptr, piece.c_str());
    std::string_view d = decoded ? decoded : "";
    const bool whole =
        d.size() >= kPieceEnd.size() && d.substr(d.size() - kPieceEnd.size()) == kPieceEnd;
    if (whole) d.remove_suffix(kPieceEnd.size());
    out += d;
    g_free(decoded);
    begin = end;
    return whole;
  };
  TextWords words(text);
  for (size_t at = words.next_word(0); at < text.size(); at = words.next_word(at)) {
    const TextWords::Word w = words.word_at(at);
    if (at > begin && w.end - begin > piece_bytes && w.plain && text[at - 1] != '?' &&
        !decode_piece(at))
      return out;
    at = w.end;
  }
  if (begin < text.size() || text.empty()) decode_piece(text.size());
  return out;
}

bool KeptFields::keeps(std::string_view name) const {
  // The fields fill_part_facts reads.
  constexpr std::string_view kOwnFacts[] = {"Content-Type", "Content-Disposition",
                                            "Content-Transfer-Encoding"};
  if (every_) return true;
  auto named = [name](std::string_view n) { return ascii::iequals(n, name); };
  return std::any_of(names_.begin(), names_.end(), named) ||
         std::any_of(std::begin(kOwnFacts), std::end(kOwnFacts), named);
}

Result<std::vector<MimeHeader>> parse_header_block(std::string_view block, KeptFields kept) {
  HeaderScan scan = scan_top_headers(block, kept);
  if (scan.bad_line != 0) return err(header_error(scan.bad_line));
  finish_values(scan.headers);
  return std::move(scan.headers);
}

Status for_each_header_field(std::string_view block,
                             const std::function<void(const MimeHeader&)>& take,
                             const ScanPassed& passed) {
  auto trimmed = [&take](MimeHeader& field) {
    field.raw_value = std::string(trim(field.raw_value));
    take(field);
  };
  const SectionStart start = top_section_start(block);
  const SectionEnd end = scan_fields(block, start.pos, start.number, trimmed, passed);
  if (end.bad_line != 0) return err(header_error(end.bad_line));
  return {};
}

std::optional<std::string> first_header_value(const std::vector<MimeHeader>& headers,
                                              std::string_view name) {
  const MimeHeader* h = find_header(headers, name);
  if (h == nullptr) return std::nullopt;
  return decode_header_text(h->raw_value);
}

std::string first_raw_header_value(const std::vector<MimeHeader>& headers, std::string_view name) {
  const MimeHeader* h = find_header(headers, name);
  return h ? h->raw_value : std::string();
}

Result<MimeMessage> parse_mime_view(std::string_view bytes, ScanPassed passed, KeptFields kept) {
  ensure_gmime();
  MimeMessage msg;
  msg.bytes_ = bytes;
  msg.passed_ = std::move(passed);
  HeaderScan scan = scan_top_headers(bytes, kept, msg.passed_);
  if (scan.bad_line != 0) return err(header_error(scan.bad_line));
  msg.root_.headers = std::move(scan.headers);
  parse_part_body(bytes, scan.body_begin, 0, msg.root_, msg.passed_);
  return msg;
}

Result<MimeMessage> parse_mime_message(std::string raw) {
  auto owned = std::make_shared<const std::string>(std::move(raw));
  auto msg = parse_mime_view(*owned);
  if (msg) msg->owned_ = std::move(owned);
  return msg;
}

bool transfer_decode_stretches(const MimePart& part,
                               const std::function<bool(std::string_view)>& take,
                               const ScanPassed& passed) {
  bool going = true;
  if (part.transfer_encoding == "base64") {
    base64::MimeDecoder decoder(true, std::min(part.body.size(), kScanStepBytes));
    scan_in_stretches(part.body, passed, [&](std::string_view s) {
      if (going) decoder.add(s);
      if (going) going = take(decoder.take_bytes());
    });
    auto rest = going ? decoder.finish() : std::nullopt;
    return rest && take(*rest);
  }
  std::string out;
  scan_in_stretches(part.body, passed, [&](std::string_view s) {
    if (!going) return;
    if (part.transfer_encoding != "quoted-printable") return void(going = take(s));
    out.clear();
    quoted_printable_decode_into(s, out);
    going = take(out);
  });
  return going;
}

Result<std::string> transfer_decode(const MimePart& part, const ScanPassed& passed) {
  if (part.transfer_encoding == "base64") {
    // Decoded into one buffer, not gathered from the stretches: a body is held decoded once.
    base64::MimeDecoder decoder(true, part.body.size());
    scan_in_stretches(part.body, passed, [&](std::string_view s) { decoder.add(s); });
    auto bytes = decoder.finish();
    if (!bytes) return err("Invalid base64 data");
    return std::move(*bytes);
  }
  std::string out;
  out.reserve(part.body.size());
  transfer_decode_stretches(
      part, [&](std::string_view s) { return out.append(s), true; }, passed);
  return out;
}

std::optional<size_t> transfer_decoded_size(const MimePart& part, const ScanPassed& passed) {
  if (part.transfer_encoding == "base64") {
    base64::MimeDecoder counter(false);
    scan_in_stretches(part.body, passed, [&](std::string_view s) { counter.add(s); });
    return counter.size();
  }
  if (part.transfer_encoding == "quoted-printable") {
    ByteCount count;
    scan_in_stretches(part.body, passed,
                      [&](std::string_view s) { quoted_printable_decode_into(s, count); });
    return count.bytes;
  }
  return part.body.size();
}

Result<std::string> part_text(const MimePart& part, const ScanPassed& passed) {
  auto bytes = transfer_decode(part, passed);
  if (!bytes) return std::move(bytes).take_error();
  // A UTF-8 text is repaired where it was decoded: a long body is held once.
  if (!read_as_utf8(part.charset)) return charset_to_utf8(*bytes, part.charset);
  utf8::repair(*bytes);
  return bytes;
}

bool part_text_stretches(const MimePart& part, const std::function<bool(std::string_view)>& take,
                         const ScanPassed& passed) {
  TextConversion conversion(part.charset);
  std::string text;
  const bool whole = transfer_decode_stretches(
      part,
      [&](std::string_view bytes) {
        text.clear();
        conversion.add(bytes, text);
        return text.empty() || take(text);
      },
      passed);
  if (!whole) return false;
  text.clear();
  conversion.finish(text);
  return text.empty() || take(text);
}

}  // namespace qo
