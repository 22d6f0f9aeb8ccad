// Messages as OpenDocument text: the body of content.xml (the header lines, then the HTML body's
// headings, paragraphs, links, lists, tables and pictures, or the text body's lines) and the other
// parts of the package around it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message_facts.h"
#include "records/result.h"

namespace qo::converter {

struct OdfPicture {
  std::string path;  // "Pictures/<n>.<ext>" inside the package
  std::string media_type;
  std::string bytes;
};

// The text of one document, message after message.
class OdfText {
 public:
  using Put = std::function<Status(std::string_view)>;

  // Appends `message`: its subject as a heading of level 1 (HTML headings follow at level 2 and
  // below), the header lines, then the body. Every message after the first starts a new page.
  // A text body that lies in its part (text_in_part) is read from there by write_content() when
  // the message is the last one added, so it is never held whole: the message must outlive this.
  void add(const MessageFacts& message);

  // content.xml, handed to `put` in parts; put's first error.
  Status write_content(const Put& put) const;
  std::vector<OdfPicture>& pictures() { return pictures_; }
  bool empty() const { return body_.empty(); }

 private:
  void add_text_to_come();

  std::string body_;
  std::vector<OdfPicture> pictures_;
  int tables_ = 0;
  const MessageFacts* text_to_come_ = nullptr;  // its text body's lines follow body_
};

// The package's XML parts. `template_` chooses the template media type.
std::string odf_mimetype(bool template_);
// content.xml in its two parts, before and after the body.
std::pair<std::string, std::string> odf_content_around();
std::string odf_styles();
std::string odf_meta(std::string_view title);
std::string odf_manifest(bool template_, const std::vector<OdfPicture>& pictures);

}  // namespace qo::converter
