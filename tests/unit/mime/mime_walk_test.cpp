#include "mime/mime_walk.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace qo {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QO_MIME_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MimeMessage parsed(const std::string& name) {
  auto msg = parse_mime_message(fixture(name));
  EXPECT_TRUE(msg) << name << ": " << msg.error();
  return std::move(msg).value();
}

struct Att {
  std::string filename, mime_type;
  uint64_t size;
};

struct WalkCase {
  const char* file;
  std::optional<std::string> html, text;
  std::vector<Att> attachments;
};

const std::string kForwarded = "Subject: forwarded\nContent-Type: text/plain\n\nforwarded body";
const std::string kInside =
    "Subject: inside\nContent-Type: multipart/alternative; boundary=\"g\"\n\n--g\n"
    "Content-Type: text/plain\n\ninside text\n--g\nContent-Type: text/html\n\n<b>inside</b>\n"
    "--g--";

TEST(MimeWalk, BodiesAndAttachmentsOfFixtureMessages) {
  const WalkCase cases[] = {
      // No Content-Type: the whole decoded body is the text.
      {"no_content_type.eml",
       std::nullopt,
       "Hello world, soft break and a broken =ZZ escape\n",
       {}},
      {"alternative.eml", "<p>HTML body</p>", "Plain body", {}},
      {"mixed.eml",
       std::nullopt,
       "first text",
       {{"notes.txt", "text/plain", 17},
        {"unnamed_attachment", "image/png", 8},
        {"report.pdf", "application/pdf", 15},
        {"broken.bin", "application/octet-stream", 0},
        {"other.zip", "application/zip", 2}}},
      // A named first text part is the body, not an attachment; the later one is not listed.
      {"first_plain_named.eml", std::nullopt, "named text body", {}},
      // An undecodable first text part leaves an empty body that a later one does not replace.
      {"broken_text.eml", "<b>bold</b>", "", {}},
      {"nested.eml",
       "<i>inner html</i>",
       "inner plain",
       {{"forwarded.eml", "message/rfc822", kForwarded.size()}}},
      // A forwarded message is a leaf: its own text parts are not the outer message's bodies.
      {"forward_only.eml",
       std::nullopt,
       std::nullopt,
       {{"fwd.eml", "message/rfc822", kInside.size()}}},
      {"charsets.eml",
       "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC",
       "caf\xC3\xA9 cr\xC3\xA8me",
       {{"\xC3\xA9t\xC3\xA9.pdf", "application/pdf", 1},
        {"\xC3\xBC"
         "ber.jpg",
         "image/jpeg", 2},
        {"gr\xC3\xBC\xC3\x9F.gif", "image/gif", 3}}},
      // A message kept in an mbox file still begins with its "From " separator line.
      {"mbox_from_line.eml",
       std::nullopt,
       "The text after the separator line.",
       {{"minutes.pdf", "application/pdf", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EmailContent content = email_content_of(parsed(c.file));
    EXPECT_EQ(content.body_html, c.html);
    EXPECT_EQ(content.body_text, c.text);
    ASSERT_EQ(content.attachments.size(), c.attachments.size());
    for (size_t i = 0; i < c.attachments.size(); ++i) {
      EXPECT_EQ(content.attachments[i].filename, c.attachments[i].filename) << i;
      EXPECT_EQ(content.attachments[i].mime_type, c.attachments[i].mime_type) << i;
      EXPECT_EQ(content.attachments[i].size, c.attachments[i].size) << i;
    }
    // Bodies only found: the same list, each body there as an empty text.
    EmailContent listing = email_content_of(parsed(c.file), Bodies::Found);
    EXPECT_EQ(listing.body_html, c.html ? std::optional<std::string>("") : std::nullopt);
    EXPECT_EQ(listing.body_text, c.text ? std::optional<std::string>("") : std::nullopt);
    ASSERT_EQ(listing.attachments.size(), c.attachments.size());
    for (size_t i = 0; i < c.attachments.size(); ++i) {
      EXPECT_EQ(listing.attachments[i].filename, c.attachments[i].filename) << i;
      EXPECT_EQ(listing.attachments[i].size, c.attachments[i].size) << i;
    }
  }
}

TEST(MimeWalk, FindsAttachmentsByExactName) {
  struct Case {
    const char* file;
    const char* name;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"mixed.eml", "report.pdf", std::string("%PDF-1.4\n%%EOF\n")},
      {"mixed.eml", "Report.pdf", std::nullopt},   // case matters
      {"mixed.eml", "report.pdf ", std::nullopt},  // no trimming
      {"mixed.eml", "notes.txt", std::string("third text, named")},
      {"mixed.eml", "broken.bin", std::string()},  // undecodable: empty bytes, still found
      {"mixed.eml", "other.zip", std::string("PK")},
      {"mixed.eml", "data.zip", std::nullopt},  // a filename hides the Content-Type name
      {"mixed.eml", "unnamed_attachment", std::nullopt},
      {"first_plain_named.eml", "readme.txt", std::string("named text body")},
      {"nested.eml", "forwarded.eml", kForwarded},
      {"charsets.eml",
       "\xC3\xBC"
       "ber.jpg",
       std::string("yy")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.name);
    MimeMessage msg = parsed(c.file);
    EXPECT_EQ(find_attachment_part(msg.root(), c.name), c.bytes);
  }
}

TEST(MimeWalk, FirstOfTwoPartsWithTheSameNameWins) {
  auto msg = parse_mime_message(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/pdf; name=same.pdf\n\nfirst\n"
      "--b\nContent-Type: image/png\nContent-Disposition: inline; filename=same.pdf\n\nsecond\n"
      "--b--\n");
  ASSERT_TRUE(msg);
  EXPECT_EQ(find_attachment_part(msg->root(), "same.pdf"), "first");
}

TEST(MimeWalk, CidReferencesOfAnHtmlBody) {
  EXPECT_EQ(cid_references(R"(<img src="cid:logo@x"><img src='CID:a%40b'> url(cid:bg.png) )"
                           R"(<a href="https://h/cid:no">x</a> cid: <img src="cid:logo@x">)"),
            (std::set<std::string>{"logo@x", "a@b", "bg.png", "no"}));
  EXPECT_TRUE(cid_references("<p>no pictures</p>").empty());
}

// The pictures an HTML body shows from the message's own parts come with the content: only image
// parts whose Content-ID the body names, each once; the attachment list stays as it is.
TEST(MimeWalk, InlinePicturesNamedByTheHtmlBody) {
  auto msg = parse_mime_message(
      "Content-Type: multipart/related; boundary=b\n\n"
      "--b\nContent-Type: text/html\n\n<img src=\"cid:logo@here\"><img src=\"cid:gone@here\">"
      "<img src=\"cid:text@here\"><img src=\"cid:logo@here\">\n"
      "--b\nContent-Type: image/png\nContent-ID: < logo@here >\nContent-Transfer-Encoding: "
      "base64\n\n"
      "iVBORw==\n"
      "--b\nContent-Type: image/png\nContent-ID: <logo@here>\n\nsecond copy\n"
      "--b\nContent-Type: image/gif\nContent-ID: <unused@here>\n\nGIF\n"
      "--b\nContent-Type: text/plain\nContent-ID: <text@here>\n\nnot a picture\n"
      "--b--\n");
  ASSERT_TRUE(msg);
  EmailContent content = email_content_of(*msg);
  ASSERT_EQ(content.inline_images.size(), 1u);
  EXPECT_EQ(content.inline_images[0].content_id, "logo@here");
  EXPECT_EQ(content.inline_images[0].mime_type, "image/png");
  EXPECT_EQ(content.inline_images[0].data, std::string("\x89PNG", 4));
  ASSERT_EQ(content.attachments.size(), 3u);  // both PNGs and the GIF, as before
  EXPECT_EQ(content.attachments[0].filename, "unnamed_attachment");
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

bool is_utf8(std::string s) {
  for (char& c : s)
    if (c == '\0') c = ' ';
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Damaged copies of every fixture (bytes flipped, lines cut, boundaries broken) go through the
// parser, the walk and the name search: nothing crashes and every text stays UTF-8.
TEST(MimeRobustness, DamagedMessagesNeverCrashAndStayUtf8) {
  const char* files[] = {"no_content_type.eml",   "alternative.eml", "mixed.eml",
                         "first_plain_named.eml", "broken_text.eml", "nested.eml",
                         "forward_only.eml",      "charsets.eml"};
  std::mt19937 rng(20240601);
  const std::string noise = "=\r\n\"\\;:-*%\x80\xFF\xC3?\t ";
  for (const char* file : files) {
    const std::string original = fixture(file);
    for (int round = 0; round < 300; ++round) {
      std::string raw = original;
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !raw.empty(); ++e) {
        size_t at = rng() % raw.size();
        switch (rng() % 4) {
          case 0:
            raw[at] = noise[rng() % noise.size()];
            break;
          case 1:
            raw.erase(at, rng() % 16);
            break;
          case 2:
            raw.insert(at, 1, static_cast<char>(rng() % 256));
            break;
          case 3:
            raw.resize(at);
            break;
        }
      }
      auto msg = parse_mime_message(raw);
      if (!msg) continue;
      EmailContent content = email_content_of(*msg);
      if (content.body_text) {
        EXPECT_TRUE(is_utf8(*content.body_text)) << file << " " << round;
      }
      if (content.body_html) {
        EXPECT_TRUE(is_utf8(*content.body_html)) << file << " " << round;
      }
      for (const auto& a : content.attachments) {
        EXPECT_TRUE(is_utf8(a.filename)) << file << " " << round;
        EXPECT_TRUE(find_attachment_part(msg->root(), a.filename).has_value() ||
                    a.filename == "unnamed_attachment")
            << file << " " << round << " " << a.filename;
      }
    }
  }
}

}  // namespace
}  // namespace qo
