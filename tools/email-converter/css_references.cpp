#include "css_references.h"

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "records/ascii.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

enum class Kind {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,
  BadUrl,
  Number,
  Whitespace,
  Colon,
  Semicolon,
  Open,
  Close,
  Delim,
};

struct Token {
  Kind kind;
  std::string value;  // a name or text with its escapes decoded; a bracket character
};

constexpr int kEnd = -1;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n'; }
// The classes of what Tokenizer::peek gives: a byte (0 to 255) or kEnd, which is in none of them.
bool is_digit(int c) { return c != kEnd && ascii::is_digit(static_cast<char>(c)); }
bool is_name_start(int c) {
  return c != kEnd && (ascii::is_alpha(static_cast<char>(c)) || c == '_' || c >= 0x80);
}
bool is_name(int c) { return is_name_start(c) || is_digit(c) || c == '-'; }
bool is_non_printable(int c) {
  return (c >= 0 && c <= 8) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// `css` as the tokenizer reads it: CR LF, CR and FF become LF, NUL becomes U+FFFD.
std::string preprocessed(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (c == '\r' && i + 1 < css.size() && css[i + 1] == '\n') continue;
    if (c == '\r' || c == '\f')
      out += '\n';
    else if (c == '\0')
      out += utf8::kReplacement;
    else
      out += c;
  }
  return out;
}

// `css` with its comments taken out; quoted strings stay whole, so "/*" inside one is kept.
std::string without_comments(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  size_t i = 0;
  while (i < css.size()) {
    char c = css[i];
    size_t end = i + 1;
    if (c == '/' && end < css.size() && css[end] == '*') {
      size_t close = css.find("*/", i + 2);
      i = close == std::string_view::npos ? css.size() : close + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      while (end < css.size() && css[end] != c && css[end] != '\n') end += css[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, css.size());
    } else if (c == '\\') {
      end = std::min(i + 2, css.size());
    }
    out.append(css.substr(i, end - i));
    i = end;
  }
  return out;
}

// The tokens of preprocessed CSS, one at a time, as the CSS syntax defines them (numbers,
// delimiters and the like are told apart only as far as names and addresses depend on them).
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view css) : s_(css) {}

  std::optional<Token> next() {
    skip_comments();
    int c = peek();
    if (c == kEnd) return std::nullopt;
    if (is_blank(c)) {
      while (is_blank(peek())) take();
      return Token{Kind::Whitespace, {}};
    }
    if (c == '"' || c == '\'') {
      take();
      return string(c);
    }
    if (c == '#') {
      take();
      if (is_name(peek()) || valid_escape()) return Token{Kind::Hash, name()};
      return Token{Kind::Delim, "#"};
    }
    if (auto single = single_character(c)) {
      take();
      return Token{*single, std::string(1, static_cast<char>(c))};
    }
    if (starts_number()) return number();
    if (s_.substr(i_, 3) == "-->" || s_.substr(i_, 4) == "<!--") {
      i_ += c == '-' ? 3 : 4;
      return Token{Kind::Delim, {}};
    }
    if (c == '@') {
      take();
      if (starts_ident()) return Token{Kind::AtKeyword, name()};
      return Token{Kind::Delim, "@"};
    }
    if (starts_ident()) return ident_like();
    take();
    return Token{Kind::Delim, std::string(1, static_cast<char>(c))};
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  int peek(size_t k = 0) const {
    return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : kEnd;
  }
  int take() {
    int c = peek();
    if (c != kEnd) ++i_;
    return c;
  }
  bool valid_escape(size_t k = 0) const { return peek(k) == '\\' && peek(k + 1) != '\n'; }
  bool starts_ident(size_t k = 0) const {
    if (peek(k) == '-')
      return is_name_start(peek(k + 1)) || peek(k + 1) == '-' || valid_escape(k + 1);
    return is_name_start(peek(k)) || valid_escape(k);
  }
  bool starts_number() const {
    int c = peek();
    if (c == '+' || c == '-') return is_digit(peek(1)) || (peek(1) == '.' && is_digit(peek(2)));
    if (c == '.') return is_digit(peek(1));
    return is_digit(c);
  }

  static std::optional<Kind> single_character(int c) {
    switch (c) {
      case '(':
      case '[':
      case '{':
        return Kind::Open;
      case ')':
      case ']':
      case '}':
        return Kind::Close;
      case ':':
        return Kind::Colon;
      case ';':
        return Kind::Semicolon;
      default:
        return std::nullopt;
    }
  }

  void skip_comments() {
    while (peek() == '/' && peek(1) == '*') {
      size_t close = s_.find("*/", i_ + 2);
      i_ = close == std::string_view::npos ? s_.size() : close + 2;
    }
  }

  // The character an escape stands for, its backslash already read: up to six hex digits and
  // one blank after them, else the next character itself; U+FFFD for zero, a surrogate, a value
  // past U+10FFFF, or the end of the input.
  void escape(std::string& out) {
    int c = take();
    if (c == kEnd || !g_ascii_isxdigit(static_cast<char>(c))) {
      if (c == kEnd)
        out += utf8::kReplacement;
      else
        out += static_cast<char>(c);
      return;
    }
    uint32_t value = g_ascii_xdigit_value(static_cast<char>(c));
    for (int n = 1; n < 6 && peek() != kEnd && g_ascii_isxdigit(static_cast<char>(peek())); ++n)
      value = value * 16 + g_ascii_xdigit_value(static_cast<char>(take()));
    if (is_blank(peek())) take();
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = 0xFFFD;
    char bytes[6];
    out.append(bytes, g_unichar_to_utf8(value, bytes));
  }

  std::string name() {
    std::string out;
    while (true) {
      if (is_name(peek())) {
        out += static_cast<char>(take());
      } else if (valid_escape()) {
        take();
        escape(out);
      } else {
        return out;
      }
    }
  }

  Token string(int quote) {
    std::string out;
    while (true) {
      int c = take();
      if (c == quote || c == kEnd) return Token{Kind::String, out};
      if (c == '\n') {
        --i_;  // the line break is not part of the string
        return Token{Kind::BadString, out};
      }
      if (c != '\\') {
        out += static_cast<char>(c);
      } else if (peek() == '\n') {
        take();  // an escaped line break continues the string
      } else if (peek() != kEnd) {
        escape(out);
      }
    }
  }

  Token number() {
    if (peek() == '+' || peek() == '-') take();
    while (is_digit(peek())) take();
    if (peek() == '.' && is_digit(peek(1))) {
      take();
      while (is_digit(peek())) take();
    }
    bool sign = peek(1) == '+' || peek(1) == '-';
    if ((peek() == 'e' || peek() == 'E') && is_digit(peek(sign ? 2 : 1))) {
      take();
      take();
      while (is_digit(peek())) take();
    }
    if (starts_ident())
      name();  // the unit of a dimension: "1url(" is no url function
    else if (peek() == '%')
      take();
    return Token{Kind::Number, {}};
  }

  Token ident_like() {
    std::string n = name();
    if (peek() != '(') return Token{Kind::Ident, n};
    take();
    if (ascii::lower(n) != "url") return Token{Kind::Function, n};
    while (is_blank(peek()) && is_blank(peek(1))) take();
    int first = is_blank(peek()) ? peek(1) : peek();
    if (first == '"' || first == '\'') return Token{Kind::Function, n};
    return url();
  }

  // An unquoted url(...), "url(" already read.
  Token url() {
    std::string out;
    while (is_blank(peek())) take();
    while (true) {
      int c = take();
      if (c == ')' || c == kEnd) return Token{Kind::Url, out};
      if (is_blank(c)) {
        while (is_blank(peek())) take();
        if (peek() == ')' || peek() == kEnd) {
          take();
          return Token{Kind::Url, out};
        }
        return bad_url();
      }
      if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) return bad_url();
      if (c == '\\') {
        if (peek() == '\n') return bad_url();
        escape(out);
        continue;
      }
      out += static_cast<char>(c);
    }
  }

  // The rest of a malformed url(...), up to its ")" or the end.
  Token bad_url() {
    std::string ignored;
    while (true) {
      int c = take();
      if (c == ')' || c == kEnd) return Token{Kind::BadUrl, {}};
      if (c == '\\' && peek() != '\n') escape(ignored);
    }
  }
};

// An address that loads nothing from outside: "data:" or "cid:".
bool is_own_address(std::string_view address) {
  std::string text;
  for (char c : address)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  std::string scheme = ascii::lower(std::string_view(text).substr(start, 5));
  return scheme.starts_with("data:") || scheme.starts_with("cid:");
}

// Functions whose quoted arguments are addresses.
bool takes_addresses(std::string_view function) {
  return function == "url" || function == "src" || function == "image" ||
         function.ends_with("image-set");
}

// Functions whose value comes from elsewhere (a custom property, the element, the platform).
bool is_substitution(std::string_view function) {
  return function == "var" || function == "env" || function == "attr";
}

// Follows the tokens of one style sheet or declaration list and notes the first reference.
class ReferenceFinder {
 public:
  bool found = false;

  void take(const Token& t) {
    if (t.kind == Kind::Whitespace) return;
    switch (t.kind) {
      case Kind::AtKeyword:
        if (ascii::lower(t.value) == "import") found = true;
        break;
      case Kind::Url:
        if (!is_own_address(t.value)) found = true;
        break;
      case Kind::BadUrl:
        found = true;
        break;
      case Kind::Function:
        function(ascii::lower(t.value));
        break;
      case Kind::String:
      case Kind::BadString:
        if (names_address() && !is_own_address(t.value)) found = true;
        break;
      case Kind::Open:
        open(t.value[0] == '(' ? ')' : t.value[0] == '[' ? ']' : '}', Opener::Bracket);
        if (t.value[0] == '{') property_.clear();
        break;
      case Kind::Close:
        close(t.value[0]);
        break;
      case Kind::Semicolon:
        if (in_plain_block()) property_.clear();
        break;
      case Kind::Colon:
        if (in_plain_block() && property_.empty()) property_ = last_ident_;
        break;
      default:
        break;
    }
    last_ident_ = t.kind == Kind::Ident ? ascii::lower(t.value) : std::string();
  }

 private:
  enum class Opener : char { Bracket, AddressFunction, OtherFunction };
  struct Opened {
    char close;
    Opener kind;
  };
  std::vector<Opened> open_;
  size_t address_functions_ = 0;  // how many of open_ take addresses
  std::string property_;          // the declaration being read, lower case
  std::string last_ident_;        // the name token just before, lower case

  void function(const std::string& name) {
    if (name == "expression") found = true;
    if (is_substitution(name) && (address_functions_ > 0 || property_ == "src")) found = true;
    open(')', takes_addresses(name) ? Opener::AddressFunction : Opener::OtherFunction);
  }

  void open(char close, Opener kind) {
    open_.push_back({close, kind});
    if (kind == Opener::AddressFunction) ++address_functions_;
  }

  void close(char c) {
    if (open_.empty() || open_.back().close != c) return;  // a stray closer is a mere token
    if (open_.back().kind == Opener::AddressFunction) --address_functions_;
    open_.pop_back();
    if (c == '}') property_.clear();
  }

  bool in_plain_block() const { return open_.empty() || open_.back().close == '}'; }

  // Whether a quoted text here is an address: directly inside a function that takes addresses,
  // or given to a "src" descriptor outside any function.
  bool names_address() const {
    if (!open_.empty() && open_.back().kind != Opener::Bracket)
      return open_.back().kind == Opener::AddressFunction;
    return property_ == "src";
  }
};

bool refers_outside(std::string_view css) {
  Tokenizer tokens(css);
  ReferenceFinder finder;
  while (!finder.found) {
    auto token = tokens.next();
    if (!token) break;
    finder.take(*token);
  }
  return finder.found;
}

}  // namespace

bool css_refers_outside(std::string_view css) {
  std::string text = preprocessed(css);
  return refers_outside(text) || refers_outside(without_comments(text));
}

}  // namespace qo::converter
