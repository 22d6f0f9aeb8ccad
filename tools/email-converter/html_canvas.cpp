#include "html_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "html_slices.h"

namespace qo::converter {
namespace {

// The browser defaults litehtml starts from, trimmed to what mail bodies use.
constexpr const char* kDefaultStyles = R"css(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, h1, h2, h3, h4, h5, h6, ol, p,
ul, center, dir, hr, menu, pre, article, aside, footer, header, main, nav, section, figure,
figcaption, details, summary { display: block; }
li { display: list-item; }
head, style, script, title, meta, link, noscript, template, base { display: none; }
body { margin: 0; line-height: 1.4; }
h1 { font-size: 2em; margin: .67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: .75em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: .83em 0; font-weight: bold; }
h4 { margin: 1.12em 0; font-weight: bold; }
h5 { font-size: .83em; margin: 1.5em 0; font-weight: bold; }
h6 { font-size: .75em; margin: 1.67em 0; font-weight: bold; }
p, blockquote, ul, fieldset, form, ol, dl, dir, menu { margin: 1em 0; }
blockquote { margin-left: 40px; margin-right: 40px; }
b, strong, th { font-weight: bold; }
i, cite, em, var, address, dfn { font-style: italic; }
pre, tt, code, kbd, samp { font-family: monospace; }
pre { white-space: pre; margin: 1em 0; }
big { font-size: 1.17em; }
small, sub, sup { font-size: .83em; }
sub { vertical-align: sub; }
sup { vertical-align: super; }
s, strike, del { text-decoration: line-through; }
u, ins { text-decoration: underline; }
ol, ul, dir, menu, dd { padding-left: 40px; }
ol { list-style-type: decimal; }
ul { list-style-type: disc; }
ul ul, ol ul { list-style-type: circle; }
ol ol, ol ul, ul ol, ul ul { margin-top: 0; margin-bottom: 0; }
dd { margin-left: 40px; }
a { color: #1a56b8; text-decoration: underline; }
center { text-align: center; }
hr { border: 1px inset #c0c0c0; margin: .5em auto; height: 0; }
img { display: inline-block; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
tr { display: table-row; vertical-align: inherit; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
col { display: table-column; }
colgroup { display: table-column-group; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
input, select, textarea, button { display: inline-block; }
)css";

constexpr int kDefaultFontSize = 14;
// Texts holding right-to-left letters are kept in runs of at most this many bytes, so pango sets
// the words of a run in their reading order; a run is wrapped as a whole.
constexpr size_t kRightToLeftRun = 90;

struct FontEntry {
  Font font;
  FontMetrics metrics;
  unsigned decoration;
};

// A box that meets every page.
const litehtml::position kEverywhere(-1'000'000, -1'000'000'000, 2'000'000, 2'000'000'000);

// Items at most this tall are looked up by their top; taller ones are looked at for every page.
constexpr int kShortItem = 2000;

enum class Kind : uint8_t { Text, Marker, Background, Borders };

// One painting call of the layout engine: the box it paints in (nothing outside), its details
// (index into the list of its kind) and the clip it is painted under (-1: none).
struct Item {
  litehtml::position box;
  uint32_t detail;
  int clip;
  Kind kind;
};

struct ClipNode {
  litehtml::position box;
  int parent;  // the clip this one lies in, -1: none
};

struct TextItem {
  litehtml::uint_ptr font;
  litehtml::web_color color;
  size_t at;  // where the text starts in the canvas's text bytes
};

struct BackgroundItem {
  litehtml::background_paint paint;
  cairo_surface_t* image;  // the decoded picture, owned by the canvas; none: the colour alone
};

void set_color(cairo_t* cr, const litehtml::web_color& c) {
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

bool has_right_to_left(const char* text) {
  for (const char* p = text; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
        (c >= 0xFE70 && c <= 0xFEFF))
      return true;
  }
  return false;
}

// Where a laid-out row starts: the top of its first cell's border (the layout engine places the
// cells, not the row); the row's own top when it has no cell.
int row_top(const litehtml::element& row) {
  for (size_t i = 0; i < row.get_children_count(); ++i) {
    litehtml::element::ptr cell = row.get_child(static_cast<int>(i));
    std::string_view tag = cell->get_tagName();
    if (tag == "td" || tag == "th")
      return cell->get_placement().y - cell->padding_top() - cell->border_top();
  }
  return row.get_placement().y;
}

// Where the row marked `mark` (kCutRowAttribute) starts in a laid-out document; none when no row
// is so marked.
std::optional<int> marked_row_top(const litehtml::element::ptr& root, std::string_view mark) {
  std::vector<litehtml::element::ptr> todo{root};
  while (!todo.empty()) {
    litehtml::element::ptr el = std::move(todo.back());
    todo.pop_back();
    const char* value = el->get_attr(kCutRowAttribute);
    if (value && value == mark) return row_top(*el);
    for (size_t i = el->get_children_count(); i > 0; --i)
      todo.push_back(el->get_child(static_cast<int>(i - 1)));
  }
  return std::nullopt;
}

}  // namespace

// The message's pictures by Content-ID, each decoded when first asked for; shared by the pieces of
// a body.
class HtmlPictures {
 public:
  explicit HtmlPictures(std::map<std::string, std::string> bytes) : bytes_(std::move(bytes)) {}

  // The decoded picture a "cid:" URL names; none for any other URL and for what does not decode.
  cairo_surface_t* picture(const char* src) {
    auto id = cid_of(src ? src : "");
    if (!id) return nullptr;
    auto [it, fresh] = decoded_.try_emplace(*id);
    if (fresh)
      if (auto bytes = bytes_.find(*id); bytes != bytes_.end())
        it->second = decode_picture(bytes->second);
    return it->second.get();
  }

 private:
  std::map<std::string, std::string> bytes_;
  std::map<std::string, Surface> decoded_;
};

class HtmlCanvas : public litehtml::document_container {
 public:
  HtmlCanvas(HtmlPictures& pictures, int width) : pictures_(pictures), width_(width) {}

  // Paints what the recorded calls meeting `clip` (layout coordinates) painted, in their order.
  void replay(cairo_t* cr, const litehtml::position& clip) const;

  // The stretches of the recorded texts, list markers and pictures the layout engine would have
  // drawn inside `area`.
  std::vector<Span> spans(const litehtml::position& area) const;

  // Builds the index replay() looks items up in; called once the whole document was drawn.
  void index_items();

  litehtml::uint_ptr create_font(const char* face, int size, int weight,
                                 litehtml::font_style italic, unsigned int decoration,
                                 litehtml::font_metrics* fm) override {
    auto entry = std::make_unique<FontEntry>();
    entry->font = make_font(face ? face : "", size > 0 ? size : kDefaultFontSize, weight,
                            italic == litehtml::fontStyleItalic);
    entry->metrics = font_metrics(entry->font.get());
    entry->decoration = decoration;
    if (fm) {
      fm->ascent = static_cast<int>(std::ceil(entry->metrics.ascent));
      fm->descent = static_cast<int>(std::ceil(entry->metrics.descent));
      fm->height = fm->ascent + fm->descent;
      fm->x_height = fm->ascent / 2;
      fm->draw_spaces = decoration != 0;
    }
    fonts_.push_back(std::move(entry));
    return reinterpret_cast<litehtml::uint_ptr>(fonts_.back().get());
  }

  void delete_font(litehtml::uint_ptr) override {}  // kept until the body goes

  int text_width(const char* text, litehtml::uint_ptr font) override {
    Layout layout = make_layout(text, entry(font).font.get());
    return static_cast<int>(std::ceil(layout_width(layout.get())));
  }

  void draw_text(litehtml::uint_ptr, const char* text, litehtml::uint_ptr font,
                 litehtml::web_color color, const litehtml::position& pos) override {
    size_t at = text_bytes_.size();
    text_bytes_.append(text).push_back('\0');
    texts_.push_back({font, color, at});
    add_item(Kind::Text, pos, texts_.size() - 1);
  }

  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return kDefaultFontSize; }
  const char* get_default_font_name() const override { return "sans-serif"; }

  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
    markers_.push_back(marker);
    markers_.back().baseurl = nullptr;  // points into the document; never read
    add_item(Kind::Marker, marker.pos, markers_.size() - 1);
  }

  void load_image(const char* src, const char*, bool) override { picture(src); }

  void get_image_size(const char* src, const char*, litehtml::size& sz) override {
    cairo_surface_t* s = picture(src);
    sz.width = s ? cairo_image_surface_get_width(s) : 0;
    sz.height = s ? cairo_image_surface_get_height(s) : 0;
  }

  void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
    cairo_surface_t* image = bg.image.empty() ? nullptr : picture(bg.image.c_str());
    if (!image && !bg.color.alpha) return;  // paints nothing
    backgrounds_.push_back({bg, image});
    // Nothing is painted outside the clip box; the root's background is painted on every page.
    add_item(Kind::Background, bg.is_root ? kEverywhere : bg.clip_box, backgrounds_.size() - 1);
  }

  void draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& p,
                    bool) override {
    if (!shows(b.top) && !shows(b.bottom) && !shows(b.left) && !shows(b.right)) return;
    borders_.push_back(b);
    add_item(Kind::Borders, p, borders_.size() - 1);
  }

  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char*, const litehtml::element::ptr&) override {}
  void set_cursor(const char*) override {}

  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
    gchar* changed = nullptr;
    if (tt == litehtml::text_transform_uppercase) changed = g_utf8_strup(text.c_str(), -1);
    if (tt == litehtml::text_transform_lowercase) changed = g_utf8_strdown(text.c_str(), -1);
    if (!changed) return;
    text = changed;
    g_free(changed);
  }

  // Style sheets from outside are never loaded.
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}

  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool valid_x,
                bool valid_y) override {
    litehtml::position clip = pos;
    if (!valid_x) {
      clip.x = kEverywhere.x;
      clip.width = kEverywhere.width;
    }
    if (!valid_y) {
      clip.y = kEverywhere.y;
      clip.height = kEverywhere.height;
    }
    clips_.push_back({clip, clip_});
    clip_ = static_cast<int>(clips_.size()) - 1;
  }
  void del_clip() override {
    if (clip_ >= 0) clip_ = clips_[clip_].parent;
  }

  void get_client_rect(litehtml::position& client) const override {
    client = litehtml::position(0, 0, width_, 1000);
  }

  std::shared_ptr<litehtml::element> create_element(
      const char*, const litehtml::string_map&,
      const std::shared_ptr<litehtml::document>&) override {
    return nullptr;
  }

  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = width_;
    media.height = media.device_height = 1000;
    media.color = 8;
    media.resolution = 96;
  }

  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }

  void split_text(const char* text, const std::function<void(const char*)>& on_word,
                  const std::function<void(const char*)>& on_space) override {
    if (!has_right_to_left(text)) {
      litehtml::document_container::split_text(text, on_word, on_space);
      return;
    }
    split_in_runs(text, on_word, on_space);
  }

 private:
  const FontEntry& entry(litehtml::uint_ptr font) const {
    return *reinterpret_cast<const FontEntry*>(font);
  }

  void add_item(Kind kind, const litehtml::position& box, size_t detail) {
    items_.push_back({box, static_cast<uint32_t>(detail), clip_, kind});
  }

  // Clips to `clip` and every clip it lies in.
  void apply_clips(cairo_t* cr, int clip) const {
    for (; clip >= 0; clip = clips_[clip].parent) {
      const litehtml::position& c = clips_[clip].box;
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
    }
  }

  void paint(cairo_t* cr, const Item& item) const {
    cairo_save(cr);
    apply_clips(cr, item.clip);
    switch (item.kind) {
      case Kind::Text:
        paint_text(cr, texts_[item.detail], item.box);
        break;
      case Kind::Marker:
        paint_marker(cr, markers_[item.detail]);
        break;
      case Kind::Background:
        paint_background(cr, backgrounds_[item.detail]);
        break;
      case Kind::Borders:
        paint_borders(cr, borders_[item.detail], item.box);
        break;
    }
    cairo_restore(cr);
  }

  void paint_text(cairo_t* cr, const TextItem& text, const litehtml::position& pos) const {
    const FontEntry& f = entry(text.font);
    Layout layout = make_layout(text_bytes_.c_str() + text.at, f.font.get());
    decorate(layout.get(), f.decoration);
    set_color(cr, text.color);
    double baseline = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
    cairo_move_to(cr, pos.x, pos.y + std::ceil(f.metrics.ascent) - baseline);
    pango_cairo_show_layout(cr, layout.get());
  }

  static void paint_marker(cairo_t* cr, const litehtml::list_marker& marker) {
    const auto& p = marker.pos;
    set_color(cr, marker.color);
    double cx = p.x + p.width / 2.0, cy = p.y + p.height / 2.0, r = p.width / 2.0;
    switch (marker.marker_type) {
      case litehtml::list_style_type_circle:
        cairo_set_line_width(cr, 1);
        cairo_arc(cr, cx, cy, std::max(1.0, r - 0.5), 0, 2 * M_PI);
        cairo_stroke(cr);
        break;
      case litehtml::list_style_type_square:
        cairo_rectangle(cr, p.x, p.y, p.width, p.height);
        cairo_fill(cr);
        break;
      default:
        cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
        cairo_fill(cr);
    }
  }

  static void paint_background(cairo_t* cr, const BackgroundItem& item) {
    const litehtml::background_paint& bg = item.paint;
    cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
    cairo_clip(cr);
    if (bg.color.alpha) {
      set_color(cr, bg.color);
      cairo_paint(cr);
    }
    if (item.image) draw_picture(cr, item.image, bg);
  }

  static void paint_borders(cairo_t* cr, const litehtml::borders& b, const litehtml::position& p) {
    side(cr, b.top, p.x, p.y, p.width, b.top.width);
    side(cr, b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width);
    side(cr, b.left, p.x, p.y, b.left.width, p.height);
    side(cr, b.right, p.right() - b.right.width, p.y, b.right.width, p.height);
  }

  static bool shows(const litehtml::border& b) {
    return b.width > 0 && b.style != litehtml::border_style_none &&
           b.style != litehtml::border_style_hidden;
  }

  static void decorate(PangoLayout* layout, unsigned decoration) {
    if (!decoration) return;
    PangoAttrList* attrs = pango_attr_list_new();
    if (decoration & litehtml::font_decoration_underline)
      pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (decoration & litehtml::font_decoration_linethrough)
      pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    if (decoration & litehtml::font_decoration_overline)
      pango_attr_list_insert(attrs, pango_attr_overline_new(PANGO_OVERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }

  static void side(cairo_t* cr, const litehtml::border& b, double x, double y, double w, double h) {
    if (!shows(b)) return;
    set_color(cr, b.color);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
  }

  static void draw_picture(cairo_t* cr, cairo_surface_t* image,
                           const litehtml::background_paint& bg) {
    double iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
    double w = bg.image_size.width > 0 ? bg.image_size.width : iw;
    double h = bg.image_size.height > 0 ? bg.image_size.height : ih;
    if (iw <= 0 || ih <= 0) return;
    cairo_translate(cr, bg.position_x, bg.position_y);
    cairo_scale(cr, w / iw, h / ih);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
  }

  cairo_surface_t* picture(const char* src) { return pictures_.picture(src); }

  static void split_in_runs(const char* text, const std::function<void(const char*)>& on_word,
                            const std::function<void(const char*)>& on_space) {
    std::string run;
    auto flush = [&] {
      size_t end = run.find_last_not_of(' ');
      if (end != std::string::npos) on_word(run.substr(0, end + 1).c_str());
      if (end == std::string::npos || end + 1 < run.size()) on_space(" ");
      run.clear();
    };
    for (const char* p = text; *p;) {
      const char* space = p;
      while (*space && !g_ascii_isspace(*space)) ++space;
      std::string word(p, space);
      if (!run.empty() && run.size() + word.size() > kRightToLeftRun) flush();
      run += word;
      if (!*space) break;
      run += ' ';
      p = space;
      while (*p && g_ascii_isspace(*p)) ++p;
    }
    if (!run.empty()) flush();
  }

  HtmlPictures& pictures_;
  std::vector<std::unique_ptr<FontEntry>> fonts_;
  int width_;

  // What the document painted, recorded once in its order: every item with the box it paints in
  // and the clip it was painted under; the details by kind.
  std::vector<Item> items_;
  std::vector<ClipNode> clips_;
  int clip_ = -1;  // the clip the next item is painted under
  std::string text_bytes_;  // the texts, each ended by a NUL
  std::vector<TextItem> texts_;
  std::vector<litehtml::list_marker> markers_;
  std::vector<BackgroundItem> backgrounds_;
  std::vector<litehtml::borders> borders_;
  // Items by the top of their box, those no taller than kShortItem; the taller ones apart.
  std::vector<uint32_t> by_top_;
  std::vector<uint32_t> tall_;
};

void HtmlCanvas::index_items() {
  for (uint32_t i = 0; i < items_.size(); ++i)
    (items_[i].box.height <= kShortItem ? by_top_ : tall_).push_back(i);
  std::stable_sort(by_top_.begin(), by_top_.end(),
                   [this](uint32_t a, uint32_t b) { return items_[a].box.y < items_[b].box.y; });
}

void HtmlCanvas::replay(cairo_t* cr, const litehtml::position& clip) const {
  // The short items that may meet the clip start at most kShortItem above it.
  auto first = std::partition_point(by_top_.begin(), by_top_.end(), [&](uint32_t i) {
    return items_[i].box.y < clip.y - kShortItem;
  });
  std::vector<uint32_t> meeting;
  for (auto it = first; it != by_top_.end() && items_[*it].box.y <= clip.bottom(); ++it)
    if (items_[*it].box.does_intersect(&clip)) meeting.push_back(*it);
  for (uint32_t i : tall_)
    if (items_[i].box.does_intersect(&clip)) meeting.push_back(i);
  std::sort(meeting.begin(), meeting.end());  // back in painting order
  for (uint32_t i : meeting) paint(cr, items_[i]);
}

std::vector<Span> HtmlCanvas::spans(const litehtml::position& area) const {
  std::vector<Span> out;
  auto add = [&out](const litehtml::position& box) {
    out.push_back({static_cast<double>(box.y), static_cast<double>(box.bottom())});
  };
  for (const Item& item : items_) {
    switch (item.kind) {
      case Kind::Text:
        if (item.box.does_intersect(&area)) add(item.box);
        break;
      case Kind::Marker:  // the layout engine draws every marker, wherever it is
        add(item.box);
        break;
      case Kind::Background: {
        const litehtml::background_paint& bg = backgrounds_[item.detail].paint;
        if (backgrounds_[item.detail].image && (bg.is_root || bg.border_box.does_intersect(&area)))
          add(bg.border_box);
        break;
      }
      case Kind::Borders:
        break;
    }
  }
  return out;
}

HtmlBody::HtmlBody(const std::string& html, std::map<std::string, std::string> pictures, int width)
    : pictures_(std::make_unique<HtmlPictures>(std::move(pictures))),
      context_(std::make_unique<litehtml::context>()),
      width_(width) {
  context_->load_master_stylesheet(kDefaultStyles);
  std::optional<HtmlSlices> slices = HtmlSlices::find(html);
  if (!slices)
    add_piece(html, false, false);
  else
    for (size_t i = 0; i < slices->size(); ++i)
      add_piece(slices->piece(i), i > 0, i + 1 < slices->size());
  if (layout_width_ > width)
    scale_ = std::max(kMinScale, static_cast<double>(width) / layout_width_);
}

HtmlBody::~HtmlBody() = default;

void HtmlBody::add_piece(const std::string& html, bool joins_above, bool joins_below) {
  auto canvas = std::make_unique<HtmlCanvas>(*pictures_, width_);
  litehtml::document::ptr document =
      litehtml::document::createFromString(html.c_str(), canvas.get(), context_.get());
  if (!document) return;
  document->render(width_);
  // Drawn once here into the canvas's record: a page paints only the recorded items that meet it,
  // so a long body costs each page its own share, not a walk through the whole document.
  document->draw(0, 0, 0, &kEverywhere);
  canvas->index_items();
  Piece piece{nullptr, kEverywhere.top(), kEverywhere.bottom(), 0, document->height()};
  if (joins_above) {
    piece.top = marked_row_top(document->root(), "first").value_or(0);
    piece.shift = seam_ - piece.top;
  }
  if (joins_below) {
    piece.bottom = marked_row_top(document->root(), "next").value_or(piece.height);
    seam_ = piece.bottom + piece.shift;
  }
  layout_width_ = std::max(layout_width_, document->width());
  height_ = piece.height + piece.shift;
  document.reset();  // the record holds all a page needs; the fonts stay with the canvas
  piece.canvas = std::move(canvas);
  pieces_.push_back(std::move(piece));
}

double HtmlBody::height() const { return height_ * scale_; }

void HtmlBody::draw(cairo_t* cr, double top, double bottom) const {
  if (pieces_.empty()) return;
  litehtml::position clip(0, static_cast<int>(std::floor(top / scale_)),
                          static_cast<int>(width_ / scale_) + 1,
                          static_cast<int>(std::ceil((bottom - top) / scale_)) + 1);
  cairo_save(cr);
  cairo_scale(cr, scale_, scale_);
  if (pieces_.size() == 1)
    pieces_.front().canvas->replay(cr, clip);
  else
    for (const Piece& piece : pieces_) draw_piece(cr, piece, clip);
  cairo_restore(cr);
}

// Paints what of `piece`'s own stretch meets `clip` (body coordinates), nothing outside it.
void HtmlBody::draw_piece(cairo_t* cr, const Piece& piece, const litehtml::position& clip) const {
  int64_t from = std::max<int64_t>(piece.top, int64_t{clip.y} - piece.shift);
  int64_t to = std::min<int64_t>(piece.bottom, int64_t{clip.bottom()} - piece.shift);
  if (to <= from) return;
  litehtml::position own(clip.x, static_cast<int>(from), clip.width, static_cast<int>(to - from));
  cairo_save(cr);
  cairo_translate(cr, 0, piece.shift);
  cairo_rectangle(cr, kEverywhere.x, own.y, kEverywhere.width, own.height);
  cairo_clip(cr);
  piece.canvas->replay(cr, own);
  cairo_restore(cr);
}

std::vector<Span> HtmlBody::spans() const {
  std::vector<Span> out;
  for (const Piece& piece : pieces_) {
    int top = std::max(piece.top, 0), bottom = std::min(piece.bottom, piece.height + 1);
    litehtml::position area(0, top, layout_width_ + 1, bottom - top);
    for (const Span& s : piece.canvas->spans(area))
      if (pieces_.size() == 1 || (s.top >= piece.top && s.top < piece.bottom))
        out.push_back({(s.top + piece.shift) * scale_, (s.bottom + piece.shift) * scale_});
  }
  return out;
}

}  // namespace qo::converter
