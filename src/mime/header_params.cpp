#include "mime/header_params.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <climits>
#include <optional>
#include <set>
#include <vector>

#include "mime/gmime_library.h"
#include "mime/mime_message.h"
#include "records/ascii.h"
#include "records/utf8.h"

namespace qo {
namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A character of a token as GMime's tables have it: bytes past ASCII count too.
bool is_ttoken(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 32 && u != 127 &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// One parameter as GMime's parser reads it: its name, whether it is written the RFC 2231 way
// ("name*", "name*N", "name*N*"), its part number (-1 when none), and where its value stands in
// the list with the text that value holds (quotes and escapes taken off).
struct ParamItem {
  std::string_view name;
  bool rfc2231 = false;
  int part = -1;
  size_t value_begin = 0, value_end = 0;
  std::string value;
};

// Walks a parameter list the way GMime's parser does (its lenient reading of values, which
// GMime's default options choose), step for step, so that each value's place in the list is known.
// The text ends at its first NUL, as GMime's C string does.
class ParamWalk {
 public:
  explicit ParamWalk(std::string_view s) : s_(s.substr(0, s.find('\0'))) {}

  std::vector<ParamItem> items() {
    std::vector<ParamItem> out;
    size_t at = 0;
    skip_cfws(at);
    do {
      std::optional<ParamItem> item = param(at);
      if (!item) {
        skip_cfws(at);
        if (c(at) == ';') continue;
        break;
      }
      out.push_back(std::move(*item));
      skip_cfws(at);
    } while (c(at++) == ';');
    return out;
  }

 private:
  char c(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  void skip_lwsp(size_t& i) const {
    while (is_lwsp(c(i))) ++i;
  }
  // A comment, nested comments and backslash escapes inside it; false when it never closes.
  bool skip_comment(size_t& i) const {
    int depth = 1;
    size_t j = i + 1;
    for (; c(j) != '\0' && depth > 0; ++j) {
      if (c(j) == '\\' && c(j + 1) != '\0')
        ++j;
      else if (c(j) == '(')
        ++depth;
      else if (c(j) == ')')
        --depth;
    }
    i = j;
    return depth == 0;
  }
  // Blanks and comments; `i` stays where it was when a comment never closes.
  void skip_cfws(size_t& i) const {
    size_t j = i;
    skip_lwsp(j);
    while (c(j) == '(') {
      if (!skip_comment(j)) return;
      skip_lwsp(j);
    }
    i = j;
  }

  std::string_view name_token(size_t& i) const {
    size_t j = i;
    skip_cfws(j);
    const size_t start = j;
    while (is_ttoken(c(j)) && c(j) != '*') ++j;
    if (j == start) return {};
    i = j;
    return s_.substr(start, j - start);
  }

  int part_number(size_t& i) const {
    skip_cfws(i);
    int n = 0;
    for (; c(i) >= '0' && c(i) <= '9'; ++i) {
      const int digit = c(i) - '0';
      if (n > INT_MAX / 10 || (n == INT_MAX / 10 && digit > INT_MAX % 10)) {
        while (c(i) >= '0' && c(i) <= '9') ++i;
        break;
      }
      n = n * 10 + digit;
    }
    return n;
  }

  // The name and its "*N*" marks; `i` moves past them only when there is a name.
  void name_of(size_t& i, ParamItem& item) const {
    size_t j = i;
    item.name = name_token(j);
    skip_cfws(j);
    if (c(j) == '*') {
      item.rfc2231 = true;
      ++j;
      skip_cfws(j);
      if (c(j) != '=') {
        item.part = part_number(j);
        skip_cfws(j);
        if (c(j) == '*') {
          ++j;
          skip_cfws(j);
        }
      }
    }
    if (!item.name.empty()) i = j;
  }

  // A quoted string from its opening quote: its text, with the escapes taken off when it holds
  // one (a backslash before another character), and then a backslash at its very end dropped
  // too. One that never closes reaches to the end and keeps its opening quote.
  std::string quoted(size_t& i) const {
    const size_t start = i++;
    bool escapes = false;
    for (; c(i) != '\0' && c(i) != '"'; ++i) {
      if (c(i) == '\\' && c(i + 1) != '\0') {
        escapes = true;
        ++i;
      }
    }
    const bool closed = c(i) == '"';
    std::string text(s_.substr(closed ? start + 1 : start, i - start - closed));
    if (closed) ++i;
    if (!escapes) return text;
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\\' && ++k == text.size()) break;
      out += text[k];
    }
    return out;
  }

  // A value read leniently: a quoted string, or everything up to the next ';' without the
  // blanks before it.
  bool value_of(size_t& i, ParamItem& item) const {
    skip_cfws(i);
    item.value_begin = i;
    if (c(i) == '"') {
      item.value = quoted(i);
    } else {
      const size_t start = i;
      size_t j = i;
      while (c(j) != '\0' && c(j) != ';') ++j;
      while (j > start && is_lwsp(c(j - 1))) --j;
      if (j == start) return false;
      item.value = std::string(s_.substr(start, j - start));
      i = j;
    }
    item.value_end = i;
    return true;
  }

  std::optional<ParamItem> param(size_t& at) const {
    ParamItem item;
    size_t i = at;
    name_of(i, item);
    if (c(i) != '=') return std::nullopt;
    ++i;
    if (!value_of(i, item) || item.name.empty()) return std::nullopt;
    at = i;
    return item;
  }

  std::string_view s_;
};

std::string param_value_utf8(const char* value) {
  if (value == nullptr) return {};
  std::string_view v(value);
  if (g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) return std::string(v);
  // Raw 8-bit text in a parameter: read it with the parser's fallback charsets.
  char* decoded = g_mime_utils_decode_8bit(nullptr, v.data(), v.size());
  std::string out = utf8::repaired(decoded ? decoded : "");
  g_free(decoded);
  return out;
}

// One parameter of GMime's answer: its name as written and its value.
struct ParsedParam {
  std::string name;
  std::string value;
};

std::vector<ParsedParam> gmime_params(const std::string& list) {
  std::vector<ParsedParam> out;
  GMimeParamList* params = g_mime_param_list_parse(nullptr, list.c_str());
  if (params == nullptr) return out;
  for (int i = 0; i < g_mime_param_list_length(params); ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    out.push_back({name ? name : "", value ? value : ""});
  }
  g_object_unref(params);
  return out;
}

// What GMime makes of a plain value that holds "=?": its words decoded, then the locale's
// charset tried when the text is no valid UTF-8.
std::string decoded_value(std::string_view value, size_t piece_bytes) {
  std::string text = gmime_decoded_in_pieces(value, piece_bytes, HeaderWords::Text);
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  char* local = g_mime_iconv_locale_to_utf8(text.c_str());
  if (local != nullptr) text = local;
  g_free(local);
  return text;
}

// A stand-in for the value of the parameter at `index`: a quoted string that holds no "=?".
std::string stand_in(size_t index) { return fmt::format("\x01qo{}\x01", index); }

// GMime's parameters of `list`, where each plain value holding "=?" is read by GMime as a
// stand-in and decoded here in pieces. None when GMime's answer does not have the shape the walk
// foresaw (a parameter per plain item and per first part of a name, the stand-ins in their
// places): then GMime must read the list itself.
std::optional<std::vector<ParsedParam>> params_in_pieces(const std::string& list,
                                                         size_t piece_bytes) {
  const std::vector<ParamItem> items = ParamWalk(list).items();
  std::string reduced;
  size_t copied = 0;
  struct Expected {
    std::string_view name;
    std::optional<std::string> stand_in;
    size_t item;
  };
  std::vector<Expected> expected;
  std::set<std::string> parted;  // the names, lower-cased, seen with a part number
  for (size_t k = 0; k < items.size(); ++k) {
    const ParamItem& item = items[k];
    if (item.part >= 0) {
      if (parted.insert(ascii::lower(item.name)).second)
        expected.push_back({item.name, std::nullopt, k});
      continue;
    }
    Expected e{item.name, std::nullopt, k};
    if (!item.rfc2231 && item.value.find("=?") != std::string::npos) {
      e.stand_in = stand_in(k);
      reduced.append(list, copied, item.value_begin - copied);
      reduced += '"' + *e.stand_in + '"';
      copied = item.value_end;
    }
    expected.push_back(std::move(e));
  }
  reduced.append(list, copied);
  std::vector<ParsedParam> parsed = gmime_params(reduced);
  if (parsed.size() != expected.size()) return std::nullopt;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i].name != expected[i].name) return std::nullopt;
    if (!expected[i].stand_in) continue;
    if (parsed[i].value != *expected[i].stand_in) return std::nullopt;
    parsed[i].value = decoded_value(items[expected[i].item].value, piece_bytes);
  }
  return parsed;
}

}  // namespace

std::map<std::string, std::string> header_params(std::string_view raw_value) {
  return header_params_in_pieces(raw_value, kParamListPieceBytes);
}

std::map<std::string, std::string> header_params_in_pieces(std::string_view raw_value,
                                                           size_t piece_bytes) {
  ensure_gmime();
  std::map<std::string, std::string> out;
  size_t semi = raw_value.find(';');
  if (semi == std::string_view::npos) return out;
  std::string rest = join_split_base64_words(raw_value.substr(semi + 1));
  for (char& c : rest)
    if (c == '\0') c = ' ';
  std::optional<std::vector<ParsedParam>> parsed;
  if (rest.size() > piece_bytes && rest.find("=?") != std::string::npos)
    parsed = params_in_pieces(rest, piece_bytes);
  if (!parsed) parsed = gmime_params(rest);
  for (const auto& p : *parsed) {
    if (p.name.empty()) continue;
    out.emplace(ascii::lower(p.name), param_value_utf8(p.value.c_str()));
  }
  return out;
}

}  // namespace qo
