/*
 * Finds where tags, comments and raw text end in HTML the way an HTML5 tokenizer would. read_tag
 * steps over attributes, so a '>' or '/' inside a quoted value does not end the tag. comment_end,
 * raw_text_end and script_end each return where the text after an opening construct ends, or the
 * text's end when nothing closes it. is_tag_of is their shared check that a name is followed by a
 * character that ends tag names, so "</styles>" does not end a style.
 */
#include "mime/html_tags.h"

#include "records/ascii.h"

namespace qo::html_tags {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool ends_tag_name(char c) { return is_space(c) || c == '/' || c == '>'; }

// Past the attribute that begins at html[i] (its name, perhaps "=" and a value); npos when the
// text ends inside a quoted value.
size_t past_attribute(std::string_view html, size_t i) {
  ++i;  // the name's first character, whatever it is
  while (i < html.size() && !ends_tag_name(html[i]) && html[i] != '=') ++i;
  while (i < html.size() && is_space(html[i])) ++i;
  // No '=' after the name and any blanks: the attribute has no value, and read_tag goes on from
  // the next non-blank character.
  if (i >= html.size() || html[i] != '=') return i;
  ++i;
  while (i < html.size() && is_space(html[i])) ++i;
  // In a quoted value, '>' and '/' do not end the tag: <a title="x>y"> ends only after the closing
  // quote.
  if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
    size_t close = html.find(html[i], i + 1);
    // An unclosed quote yields npos, which ends read_tag's loop with tag.end left at npos.
    return close == std::string_view::npos ? close : close + 1;
  }
  while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
  return i;
}

// Whether html[at] begins "<name" (or "</name" for an end tag) ended as a tag name ends.
bool is_tag_of(std::string_view html, size_t at, std::string_view name, bool end) {
  const std::string_view open = end ? "</" : "<";
  if (html.substr(at, open.size()) != open) return false;
  const size_t name_at = at + open.size();
  if (!ascii::iequals(html.substr(name_at, name.size()), name)) return false;
  const size_t after = name_at + name.size();
  // A name that reaches the text's end is no tag: "</script" with nothing after it does not end a
  // script.
  return after < html.size() && ends_tag_name(html[after]);
}

}  // namespace

Tag read_tag(std::string_view html, size_t at) {
  Tag tag;
  size_t i = at;
  while (i < html.size() && !ends_tag_name(html[i])) ++i;
  tag.name = ascii::lower(html.substr(at, i - at));
  while (i < html.size()) {
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    // A '/' not followed by '>' is passed over like a blank, so <br/ x> still reads x as an
    // attribute.
    if (html[i] == '/') {
      ++i;
      if (i < html.size() && html[i] == '>') {
        tag.self_closing = true;
        tag.end = i + 1;
        return tag;
      }
    } else if (is_space(html[i])) {
      ++i;
    } else {
      i = past_attribute(html, i);
    }
  }
  // The text ended inside the tag: end stays npos.
  return tag;
}

size_t comment_end(std::string_view html, size_t at) {
  if (html.substr(at, 1) == ">") return at + 1;   // <!-->
  if (html.substr(at, 2) == "->") return at + 2;  // <!--->
  // Searching again from i + 1 finds the "--" at the end of a longer run of dashes, so "--->" ends
  // just past its '>'.
  for (size_t i = html.find("--", at); i != std::string_view::npos; i = html.find("--", i + 1)) {
    if (html.substr(i + 2, 1) == ">") return i + 3;
    if (html.substr(i + 2, 2) == "!>") return i + 4;
  }
  return html.size();
}

size_t raw_text_end(std::string_view html, size_t at, std::string_view name) {
  for (size_t i = html.find("</", at); i != std::string_view::npos; i = html.find("</", i + 1))
    if (is_tag_of(html, i, name, true)) return i;
  return html.size();
}

size_t script_end(std::string_view html, size_t at) {
  // The three states follow the tokenizer's script data states: after "<!--", a "<script" starts a
  // double escape, in which "</script" only returns to Escaped.
  enum { Data, Escaped, DoubleEscaped } state = Data;
  size_t dashes = 0;
  for (size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '-') {
      ++dashes;
      continue;
    }
    const bool after_dashes = dashes >= 2;
    dashes = 0;
    // "-->" leaves either escaped state; dashes count only when they come just before the '>'.
    if (c == '>' && after_dashes && state != Data) {
      state = Data;
    } else if (c != '<') {
      continue;
    } else if (state == Data && html.substr(i, 4) == "<!--") {
      state = Escaped;
      // Counting the opening's own dashes lets "<!-->" close the escape at once.
      dashes = 2;
      i += 3;
    } else if (state != DoubleEscaped && is_tag_of(html, i, "script", true)) {
      return i;
    } else if (state == Escaped && is_tag_of(html, i, "script", false)) {
      state = DoubleEscaped;
    } else if (state == DoubleEscaped && is_tag_of(html, i, "script", true)) {
      state = Escaped;
    }
  }
  return html.size();
}

size_t tags_within(std::string_view html, size_t from, size_t to) {
  size_t count = 0;
  // A '<' counts only when a letter follows it and it lies before `to`, so "a<b>c</b><1" holds one
  // start tag.
  for (size_t i = html.find('<', from); i < to && i + 1 < html.size(); i = html.find('<', i + 1))
    if (ascii::is_alpha(html[i + 1])) ++count;
  return count;
}

}  // namespace qo::html_tags
