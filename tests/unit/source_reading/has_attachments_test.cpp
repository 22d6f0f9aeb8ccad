#include "source_reading/has_attachments.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

TEST(HasAttachments, DecidesFromTheBodyStructure) {
  const std::pair<const char*, bool> cases[] = {
      // Plain text.
      {R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))", false},
      // multipart/alternative without files.
      {R"((("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 1)("TEXT" "HTML" ("CHARSET" "utf-8") NIL NIL "7BIT" 9 1) "ALTERNATIVE" ("BOUNDARY" "b") NIL NIL))",
       false},
      // multipart/mixed: excluded, with or without a file.
      {R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 5 1) "MIXED" ("BOUNDARY" "b") NIL NIL))", true},
      // An attachment disposition inside a related part.
      {R"((("TEXT" "HTML" NIL NIL NIL "7BIT" 5 1)("IMAGE" "PNG" ("NAME" "a.png") NIL NIL "BASE64" 40 NIL ("ATTACHMENT" ("FILENAME" "a.png")) NIL) "RELATED" ("BOUNDARY" "b") NIL NIL))",
       true},
      // Inline image: no attachment.
      {R"((("TEXT" "HTML" NIL NIL NIL "7BIT" 5 1)("IMAGE" "PNG" NIL "<c>" NIL "BASE64" 40 NIL ("INLINE" NIL) NIL) "RELATED" ("BOUNDARY" "b") NIL NIL))",
       false},
      // A description or the envelope of a nested message saying "attachment" is not a part's
      // type, parameter or disposition.
      {R"(("TEXT" "PLAIN" NIL NIL "see attachment" "7BIT" 5 1 NIL NIL NIL NIL))", false},
      {R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 100 ("date" "attachment mixed" NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 5 1) 4))",
       false},
      // ... but the nested message's own structure counts.
      {R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 100 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (("TEXT" "PLAIN" NIL NIL NIL "7BIT" 5 1) "MIXED" NIL NIL NIL) 4))",
       true},
      // A literal string inside the structure.
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" {7}\r\nmix.pdf) NIL NIL \"BASE64\" 10 NIL NIL NIL)",
       false},
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" {9}\r\nmixed.pdf) NIL NIL \"BASE64\" 10 NIL NIL NIL)",
       true},
      // Unparsable structure: judged by its whole text.
      {"(\"TEXT\" \"PLAIN\" \"Mixed", true},
      {"(\"TEXT\" \"PLAIN\"", false},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(has_attachments(raw), expected) << raw;
}

TEST(HasAttachments, DeepNestingDoesNotOverflow) {
  std::string deep(100000, '(');
  deep += std::string(100000, ')');
  EXPECT_FALSE(has_attachments(deep));
}

}  // namespace
}  // namespace qo
