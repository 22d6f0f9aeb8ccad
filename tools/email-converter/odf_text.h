// Messages as OpenDocument text: the body of content.xml (the header lines, then the HTML body's
// headings, paragraphs, links, lists, tables and pictures, or the text body's lines) and the other
// parts of the package around it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message_facts.h"

namespace qo::converter {

struct OdfPicture {
  std::string path;  // "Pictures/<n>.<ext>" inside the package
  std::string media_type;
  std::string bytes;
};

// The text of one document, message after message.
class OdfText {
 public:
  // Appends `message`: its subject as a heading of level 1 (HTML headings follow at level 2 and
  // below), the header lines, then the body. Every message after the first starts a new page.
  void add(const MessageFacts& message);

  const std::string& body() const { return body_; }
  std::vector<OdfPicture>& pictures() { return pictures_; }
  bool empty() const { return body_.empty(); }

 private:
  std::string body_;
  std::vector<OdfPicture> pictures_;
  int tables_ = 0;
};

// The package's XML parts. `template_` chooses the template media type.
std::string odf_mimetype(bool template_);
std::string odf_content(std::string_view body);
std::string odf_styles();
std::string odf_meta(std::string_view title);
std::string odf_manifest(bool template_, const std::vector<OdfPicture>& pictures);

}  // namespace qo::converter
