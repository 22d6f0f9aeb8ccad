/*
 * Parses a raw IMAP BODYSTRUCTURE into a tree of Node values with Reader, a recursive-descent
 * scanner over the view. It then flattens every part's type, subtype, parameters and disposition
 * into space-separated text, which has_attachments searches. Reader and render_part both give up
 * below kMaxDepth levels. A parse failure, trailing text or a non-list root makes
 * render_body_structure fall back to the raw input, so the substring test still runs on that.
 */
#include "migration/attachment_test.h"

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

namespace qo {
namespace {

// A small tree of the generic IMAP value grammar: NIL, atom/number, string (quoted or literal),
// or list.
struct Node {
  enum class Kind { Nil, Atom, String, List } kind = Kind::Nil;
  std::string text;
  std::vector<Node> items;
};

// Bounds the recursion of Reader::value, where deeper input fails the parse, and of render_part,
// where deeper parts are left out.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Node> value(int depth) {
    skip_space();
    if (pos_ >= s_.size() || depth > kMaxDepth) return std::nullopt;
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      Node list{Node::Kind::List, {}, {}};
      for (;;) {
        skip_space();
        // A list with no closing parenthesis fails the whole parse.
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] == ')') {
          ++pos_;
          return list;
        }
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') {
      ++pos_;
      Node str{Node::Kind::String, {}, {}};
      while (pos_ < s_.size() && s_[pos_] != '"') {
        // A backslash makes the next character literal, so "a\"b" reads as a"b. A backslash that
        // is the input's last character is kept as is.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        str.text += s_[pos_++];
      }
      // A string with no closing quote fails.
      if (pos_ >= s_.size()) return std::nullopt;
      ++pos_;
      return str;
    }
    if (c == '{') {
      // A literal such as "{5}\r\nhello" gives String "hello"; a "+" inside the braces is skipped,
      // and the CR and LF after them are each optional.
      size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos) return std::nullopt;
      size_t n = 0;
      for (size_t i = pos_ + 1; i < close; ++i) {
        if (s_[i] == '+') continue;
        // Refusing further digits once n exceeds the input's length keeps n*10+digit from
        // overflowing; such a length could never fit anyway.
        if (s_[i] < '0' || s_[i] > '9' || n > s_.size()) return std::nullopt;
        n = n * 10 + static_cast<size_t>(s_[i] - '0');
      }
      size_t start = close + 1;
      if (start < s_.size() && s_[start] == '\r') ++start;
      if (start < s_.size() && s_[start] == '\n') ++start;
      // A literal longer than the input that remains fails.
      if (n > s_.size() - start) return std::nullopt;
      pos_ = start + n;
      return Node{Node::Kind::String, std::string(s_.substr(start, n)), {}};
    }
    size_t start = pos_;
    // An atom runs up to a space, parenthesis, CR or LF, so quotes or braces inside it belong to
    // it.
    while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '(' && s_[pos_] != ')' &&
           s_[pos_] != '\r' && s_[pos_] != '\n')
      ++pos_;
    // An empty atom, such as a stray ")" where a value is due, fails.
    if (pos_ == start) return std::nullopt;
    std::string_view atom = s_.substr(start, pos_ - start);
    // OR-ing with 0x20 folds ASCII case, so NIL, nil and Nil all read as Nil.
    if (atom.size() == 3 && (atom[0] | 0x20) == 'n' && (atom[1] | 0x20) == 'i' &&
        (atom[2] | 0x20) == 'l')
      return Node{Node::Kind::Nil, {}, {}};
    return Node{Node::Kind::Atom, std::string(atom), {}};
  }

  bool at_end() {
    skip_space();
    return pos_ >= s_.size();
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

void add_text(std::string& out, const Node& n) {
  // Nil adds nothing; every string or atom is followed by one space.
  if (n.kind == Node::Kind::String || n.kind == Node::Kind::Atom) {
    out += n.text;
    out += ' ';
  } else if (n.kind == Node::Kind::List) {
    for (const auto& i : n.items) add_text(out, i);
  }
}

// A disposition is (type (params)) or NIL.
void add_disposition(std::string& out, const Node* n) {
  if (n && n->kind == Node::Kind::List) add_text(out, *n);
}

void render_part(std::string& out, const Node& part, int depth) {
  if (part.kind != Node::Kind::List || depth > kMaxDepth) return;
  const auto& it = part.items;
  // A part whose first item is a list is multipart: the leading lists are its children.
  if (!it.empty() && it[0].kind == Node::Kind::List) {
    // multipart: child parts, then subtype, then params, disposition, language, location.
    size_t i = 0;
    while (i < it.size() && it[i].kind == Node::Kind::List) render_part(out, it[i++], depth + 1);
    out += "multipart ";
    if (i < it.size()) add_text(out, it[i]);
    if (i + 1 < it.size()) add_text(out, it[i + 1]);
    // The disposition sits two items after the subtype, past the parameters.
    if (i + 2 < it.size()) add_disposition(out, &it[i + 2]);
    return;
  }
  // A single part needs at least a type and a subtype; with fewer items nothing is rendered.
  if (it.size() < 2) return;
  add_text(out, it[0]);
  add_text(out, it[1]);
  if (it.size() > 2) add_text(out, it[2]);  // parameters
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The copies are lowered only for the comparisons below; a list in these slots has empty text.
  std::string type = lower(it[0].text), subtype = lower(it[1].text);
  // Basic fields: type subtype params id description encoding size (7 items).
  size_t ext = 7;
  // The disposition is the item after md5, at ext+1: index 8 for most parts, 9 for text, and 11
  // for message/rfc822.
  if (type == "text") {
    ext = 8;  // + lines
  } else if (type == "message" && subtype == "rfc822") {
    if (it.size() > 8) render_part(out, it[8], depth + 1);  // envelope(7) body(8) lines(9)
    ext = 10;
  }
  // Extension data: md5, disposition, language, location.
  if (it.size() > ext + 1) add_disposition(out, &it[ext + 1]);
}

}  // namespace

std::string render_body_structure(std::string_view raw) {
  Reader reader(raw);
  auto root = reader.value(0);
  std::string out;
  // Only a list root that consumes the whole input is rendered.
  if (root && reader.at_end() && root->kind == Node::Kind::List) {
    render_part(out, *root, 0);
  } else {
    out.assign(raw);
  }
  // Lower-casing the output makes the search in has_attachments case-blind.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_attachments(std::string_view raw_body_structure) {
  std::string text = render_body_structure(raw_body_structure);
  // Plain substring search: "mixed" comes from a multipart subtype and "attachment" from a
  // disposition type, but either word anywhere in the text, for example in a file name, also
  // counts.
  return text.find("mixed") != std::string::npos || text.find("attachment") != std::string::npos;
}

}  // namespace qo
