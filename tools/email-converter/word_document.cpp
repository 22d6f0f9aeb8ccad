#include "word_document.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "little_endian.h"

namespace qo::converter {
namespace {

constexpr size_t kPage = 512;
constexpr uint32_t kTextStart = 0x400;  // the text follows the file information block
constexpr size_t kFibSize = 900;
constexpr size_t kMinStream = 4096;
constexpr int kDefaultHalfPoints = 21;

// Positions of the (fc, lcb) pairs in the file information block's table of table-stream parts.
enum FcLcb : size_t {
  kStshfOrig = 0,
  kStshf = 1,
  kPlcfSed = 6,
  kPlcfBteChpx = 12,
  kPlcfBtePapx = 13,
  kSttbfFfn = 15,
  kDop = 31,
  kClx = 33,
  kFcLcbCount = 93,
};

// Single property modifiers (operation codes with their operand sizes in the high bits).
constexpr uint16_t kSprmCFBold = 0x0835;
constexpr uint16_t kSprmCFItalic = 0x0836;
constexpr uint16_t kSprmCKul = 0x2A3E;
constexpr uint16_t kSprmCHps = 0x4A43;
constexpr uint16_t kSprmPOutLvl = 0x2640;
constexpr uint16_t kSprmPFKeepFollow = 0x2406;
constexpr uint16_t kSprmPDyaBefore = 0xA413;
constexpr uint16_t kSprmPDyaAfter = 0xA414;

void put16(std::string& out, uint16_t v) { append_le(out, v, 2); }
void put32(std::string& out, uint32_t v) { append_le(out, v, 4); }

void set16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void sprm8(std::string& out, uint16_t sprm, uint8_t v) {
  put16(out, sprm);
  out += static_cast<char>(v);
}

void sprm16(std::string& out, uint16_t sprm, uint16_t v) {
  put16(out, sprm);
  put16(out, v);
}

// UTF-16 code units of `text`, with control characters other than tab as blanks.
std::u16string units(std::string text) {
  std::replace(text.begin(), text.end(), '\0', ' ');  // glib's conversion ends at a NUL
  std::u16string out;
  glong written = 0;
  gunichar2* u =
      g_utf8_to_utf16(text.c_str(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
  if (!u) return out;
  out.assign(reinterpret_cast<const char16_t*>(u), static_cast<size_t>(written));
  g_free(u);
  for (char16_t& c : out)
    if ((c < 0x20 && c != u'\t') || c == 0x7F) c = u' ';
  return out;
}

std::string run_properties(const WordRun& r) {
  std::string grpprl;
  if (r.bold) sprm8(grpprl, kSprmCFBold, 1);
  if (r.italic) sprm8(grpprl, kSprmCFItalic, 1);
  if (r.underline) sprm8(grpprl, kSprmCKul, 1);
  if (r.half_points) sprm16(grpprl, kSprmCHps, static_cast<uint16_t>(r.half_points));
  return grpprl;
}

// A stretch of the text with its properties, in file offsets.
struct Stretch {
  uint32_t begin;
  uint32_t end;
  std::string grpprl;  // for paragraphs: the style index then the modifiers
};

struct Laid {
  std::u16string text;
  std::vector<Stretch> runs;
  std::vector<Stretch> paragraphs;
};

uint32_t fc_of(size_t cp) { return kTextStart + static_cast<uint32_t>(2 * cp); }

std::string paragraph_properties(const WordParagraph& p) {
  std::string grpprl;
  put16(grpprl, static_cast<uint16_t>(p.heading));
  if (p.heading) {
    sprm8(grpprl, kSprmPOutLvl, static_cast<uint8_t>(p.heading - 1));
    sprm8(grpprl, kSprmPFKeepFollow, 1);
    sprm16(grpprl, kSprmPDyaBefore, 240);
  }
  sprm16(grpprl, kSprmPDyaAfter, 100);
  return grpprl;
}

Laid lay_out(const std::vector<WordParagraph>& paragraphs) {
  Laid out;
  std::vector<WordParagraph> none(1);
  for (const WordParagraph& p : paragraphs.empty() ? none : paragraphs) {
    size_t start = out.text.size();
    if (p.page_break_before && start > 0) {
      out.text += u'\x0C';
      out.runs.push_back({fc_of(start), fc_of(start + 1), {}});
    }
    for (const WordRun& r : p.runs) {
      std::u16string u = units(r.text);
      if (u.empty()) continue;
      size_t at = out.text.size();
      out.text += u;
      out.runs.push_back({fc_of(at), fc_of(out.text.size()), run_properties(r)});
    }
    size_t mark = out.text.size();
    out.text += u'\r';
    out.runs.push_back({fc_of(mark), fc_of(mark + 1), {}});
    out.paragraphs.push_back({fc_of(start), fc_of(out.text.size()), paragraph_properties(p)});
  }
  return out;
}

// Formatted disk pages of character properties: each page maps stretches to property lists
// stored from its end backwards.
std::vector<std::string> character_pages(const std::vector<Stretch>& runs) {
  std::vector<std::string> pages;
  size_t i = 0;
  while (i < runs.size()) {
    std::string page(kPage, '\0');
    std::vector<std::pair<uint32_t, uint8_t>> entries;  // fc, word offset
    size_t top = kPage - 1;                             // the count byte
    size_t n = 0;
    while (i + n < runs.size()) {
      const Stretch& r = runs[i + n];
      size_t need = r.grpprl.empty() ? 0 : 1 + r.grpprl.size();
      size_t place = need ? (top - need) & ~size_t{1} : top;
      size_t head = 4 * (n + 2) + (n + 1);
      if (place < head || n == 255) break;
      if (need) {
        page[place] = static_cast<char>(r.grpprl.size());
        std::copy(r.grpprl.begin(), r.grpprl.end(), page.begin() + place + 1);
        top = place;
      }
      entries.push_back({r.begin, static_cast<uint8_t>(need ? place / 2 : 0)});
      ++n;
    }
    for (size_t k = 0; k < n; ++k) set32(page, 4 * k, entries[k].first);
    set32(page, 4 * n, runs[i + n - 1].end);
    for (size_t k = 0; k < n; ++k) page[4 * (n + 1) + k] = static_cast<char>(entries[k].second);
    page[kPage - 1] = static_cast<char>(n);
    pages.push_back(std::move(page));
    i += n;
  }
  return pages;
}

// The same for paragraph properties, whose entries carry 13 bytes and whose property lists begin
// with the style index.
std::vector<std::string> paragraph_pages(const std::vector<Stretch>& paragraphs) {
  std::vector<std::string> pages;
  size_t i = 0;
  while (i < paragraphs.size()) {
    std::string page(kPage, '\0');
    std::vector<std::pair<uint32_t, uint8_t>> entries;
    size_t top = kPage - 1;
    size_t n = 0;
    while (i + n < paragraphs.size()) {
      const Stretch& p = paragraphs[i + n];
      std::string stored;
      if (p.grpprl.size() % 2) {
        stored += static_cast<char>((p.grpprl.size() + 1) / 2);
      } else {
        stored += '\0';
        stored += static_cast<char>(p.grpprl.size() / 2);
      }
      stored += p.grpprl;
      size_t place = (top - stored.size()) & ~size_t{1};
      size_t head = 4 * (n + 2) + 13 * (n + 1);
      if (place < head || n == 255) break;
      std::copy(stored.begin(), stored.end(), page.begin() + place);
      top = place;
      entries.push_back({p.begin, static_cast<uint8_t>(place / 2)});
      ++n;
    }
    for (size_t k = 0; k < n; ++k) set32(page, 4 * k, entries[k].first);
    set32(page, 4 * n, paragraphs[i + n - 1].end);
    for (size_t k = 0; k < n; ++k)
      page[4 * (n + 1) + 13 * k] = static_cast<char>(entries[k].second);
    page[kPage - 1] = static_cast<char>(n);
    pages.push_back(std::move(page));
    i += n;
  }
  return pages;
}

// A bin table: the first fc of each page, the end of the last, then the page numbers.
std::string bin_table(const std::vector<std::string>& pages, uint32_t first_page, uint32_t end) {
  std::string out;
  for (const std::string& page : pages)
    put32(out, static_cast<uint32_t>(static_cast<unsigned char>(page[0]) |
                                     static_cast<unsigned char>(page[1]) << 8 |
                                     static_cast<unsigned char>(page[2]) << 16 |
                                     static_cast<unsigned char>(page[3]) << 24));
  put32(out, end);
  for (size_t k = 0; k < pages.size(); ++k) put32(out, first_page + static_cast<uint32_t>(k));
  return out;
}

void xstz(std::string& out, std::u16string_view name) {
  put16(out, static_cast<uint16_t>(name.size()));
  for (char16_t c : name) put16(out, c);
  put16(out, 0);
}

// One style: its base (10 bytes), its name, and its property lists (paragraph then character
// for a paragraph style, character alone for a character style).
std::string style(uint16_t istd, uint16_t sti, bool paragraph, std::u16string_view name,
                  const std::string& papx, const std::string& chpx) {
  std::string std_;
  put16(std_, sti);
  put16(std_, static_cast<uint16_t>((paragraph ? 1 : 2) | (0x0FFF << 4)));  // stk, no base
  put16(std_, static_cast<uint16_t>((paragraph ? 2 : 1) | (0 << 4)));       // cupx, next: Normal
  put16(std_, 0);                                                           // bchUpe
  put16(std_, 0);                                                           // grfstd
  xstz(std_, name);
  auto upx = [&](const std::string& bytes) {
    if (std_.size() % 2) std_ += '\0';
    put16(std_, static_cast<uint16_t>(bytes.size()));
    std_ += bytes;
  };
  if (paragraph) {
    std::string p;
    put16(p, istd);
    p += papx;
    upx(p);
  }
  upx(chpx);
  if (std_.size() % 2) std_ += '\0';
  std::string out;
  put16(out, static_cast<uint16_t>(std_.size()));
  return out + std_;
}

std::string heading_style(int level, int half_points) {
  std::string papx, chpx;
  sprm8(papx, kSprmPOutLvl, static_cast<uint8_t>(level - 1));
  sprm8(chpx, kSprmCFBold, 1);
  sprm16(chpx, kSprmCHps, static_cast<uint16_t>(half_points));
  std::u16string name = u"heading ";
  name += static_cast<char16_t>(u'0' + level);
  return style(static_cast<uint16_t>(level), static_cast<uint16_t>(level), true, name, papx, chpx);
}

// The style sheet: Normal, heading 1-3 and Default Paragraph Font at their fixed places.
std::string style_sheet() {
  constexpr uint16_t kStyles = 15;
  std::string stshi;
  put16(stshi, kStyles);                        // cstd
  put16(stshi, 10);                             // cbSTDBaseInFile
  put16(stshi, 1);                              // fStdStylenamesWritten
  put16(stshi, 91);                             // stiMaxWhenSaved
  put16(stshi, kStyles);                        // istdMaxFixedWhenSaved
  put16(stshi, 0);                              // nVerBuiltInNamesWhenSaved
  for (int i = 0; i < 3; ++i) put16(stshi, 0);  // default fonts
  std::string out;
  put16(out, static_cast<uint16_t>(stshi.size()));
  out += stshi;
  std::string normal_chpx;
  sprm16(normal_chpx, kSprmCHps, kDefaultHalfPoints);
  std::array<std::string, kStyles> styles;
  styles[0] = style(0, 0, true, u"Normal", {}, normal_chpx);
  styles[1] = heading_style(1, 32);
  styles[2] = heading_style(2, 28);
  styles[3] = heading_style(3, 24);
  styles[10] = style(10, 65, false, u"Default Paragraph Font", {}, {});
  for (const std::string& s : styles) {
    if (s.empty())
      put16(out, 0);
    else
      out += s;
  }
  return out;
}

// The font table: one font, used for every script.
std::string font_table() {
  std::u16string name = u"DejaVu Sans";
  std::string ffn;
  ffn += static_cast<char>(0x26);  // variable pitch, TrueType, swiss
  put16(ffn, 400);
  ffn += '\0';                        // charset: ANSI
  ffn += '\0';                        // no alternative name
  ffn += std::string(10 + 24, '\0');  // panose, font signature
  for (char16_t c : name) put16(ffn, c);
  put16(ffn, 0);
  std::string out;
  put16(out, 1);  // one font
  put16(out, 0);  // no extra data
  out += static_cast<char>(ffn.size());
  return out + ffn;
}

// One section over the whole text, without properties of its own.
std::string section_table(uint32_t ccp) {
  std::string out;
  put32(out, 0);
  put32(out, ccp);
  put16(out, 0);
  put32(out, 0xFFFFFFFF);
  put16(out, 0);
  put32(out, 0xFFFFFFFF);
  return out;
}

// The piece table: the whole text as one UTF-16 piece.
std::string piece_table(uint32_t ccp) {
  std::string plc;
  put32(plc, 0);
  put32(plc, ccp);
  put16(plc, 0);
  put32(plc, kTextStart);  // not compressed: UTF-16
  put16(plc, 0);
  std::string out;
  out += '\x02';
  put32(out, static_cast<uint32_t>(plc.size()));
  return out + plc;
}

std::string file_information(uint32_t ccp, uint32_t text_end, uint32_t size) {
  std::string fib(kFibSize, '\0');
  set16(fib, 0, 0xA5EC);                 // wIdent
  set16(fib, 2, 0x00C1);                 // nFib
  set16(fib, 6, 0x0409);                 // lid
  set16(fib, 10, (1 << 9) | (1 << 12));  // fWhichTblStm, fExtChar
  set16(fib, 12, 0x00BF);                // nFibBack
  set32(fib, 24, kTextStart);            // where the text begins and ends, where older readers look
  set32(fib, 28, text_end);
  set16(fib, 32, 14);                                   // csw
  set16(fib, 62, 22);                                   // cslw
  set32(fib, 64, size);                                 // cbMac
  set32(fib, 64 + 4 * 3, ccp);                          // ccpText
  set16(fib, 152, static_cast<uint16_t>(kFcLcbCount));  // cbRgFcLcb
  return fib;
}

void set_part(std::string& fib, size_t index, uint32_t fc, size_t lcb) {
  set32(fib, 154 + 8 * index, fc);
  set32(fib, 154 + 8 * index + 4, static_cast<uint32_t>(lcb));
}

}  // namespace

WordStreams word_streams(const std::vector<WordParagraph>& paragraphs) {
  Laid laid = lay_out(paragraphs);
  uint32_t ccp = static_cast<uint32_t>(laid.text.size());
  uint32_t text_end = fc_of(laid.text.size());
  WordStreams out;
  std::string& doc = out.word_document;
  doc.assign(kTextStart, '\0');
  for (char16_t c : laid.text) put16(doc, c);
  doc.resize((doc.size() + kPage - 1) / kPage * kPage, '\0');
  std::vector<std::string> chpx = character_pages(laid.runs);
  std::vector<std::string> papx = paragraph_pages(laid.paragraphs);
  uint32_t chpx_first = static_cast<uint32_t>(doc.size() / kPage);
  for (const auto& page : chpx) doc += page;
  uint32_t papx_first = static_cast<uint32_t>(doc.size() / kPage);
  for (const auto& page : papx) doc += page;
  // Readers take a WordDocument stream shorter than this for no document at all.
  doc.resize(std::max(doc.size(), kMinStream), '\0');

  std::string fib = file_information(ccp, text_end, static_cast<uint32_t>(doc.size()));
  std::string& table = out.table;
  auto add = [&](size_t index, const std::string& part) {
    set_part(fib, index, static_cast<uint32_t>(table.size()), part.size());
    table += part;
  };
  std::string stsh = style_sheet();
  set_part(fib, kStshfOrig, 0, stsh.size());
  add(kStshf, stsh);
  add(kPlcfBteChpx, bin_table(chpx, chpx_first, text_end));
  add(kPlcfBtePapx, bin_table(papx, papx_first, text_end));
  add(kSttbfFfn, font_table());
  add(kPlcfSed, section_table(ccp));
  add(kDop, std::string(500, '\0'));
  add(kClx, piece_table(ccp));
  std::copy(fib.begin(), fib.end(), doc.begin());
  return out;
}

}  // namespace qo::converter
