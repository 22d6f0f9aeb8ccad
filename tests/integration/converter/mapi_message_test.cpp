// A MIME message read as a MAPI message, and its properties as the Outlook formats store them.
#include "mapi_message.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

namespace qo::converter {
namespace {

namespace tag = mapi::tag;

// Inserts a CR before every LF, so the test messages can be typed with plain newlines but are read
// with the line ends mail uses.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Decodes a stored text property back to UTF-8 for comparison; "<absent>" stands for a missing
// property, so a failed lookup shows up as a readable mismatch instead of a null dereference.
std::string text_property(const mapi::PropertyList& list, mapi::PropTag t) {
  const mapi::Property* p = list.find(t);
  return p ? mapi::utf8_from_utf16le(p->value) : std::string("<absent>");
}

TEST(MapiProperties, TextRoundTripsThroughUtf16AndBadBytesBecomeReplacements) {
  struct Case {
    std::string utf8;
    std::string utf16;
  };
  // Each pair is UTF-8 and its UTF-16LE form: one byte, a two-byte letter, a four-byte code point
  // that needs a surrogate pair, an invalid byte and an embedded NUL. The last two both become the
  // replacement character U+FFFD, stored little-endian as FD FF.
  const Case cases[] = {
      {"A", std::string("A\0", 2)},
      {"\xC3\xA9", std::string("\xE9\0", 2)},
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},  // U+1F600: a surrogate pair
      {"\xFF", "\xFD\xFF"},                                      // ill-formed UTF-8
      {std::string("a\0b", 3), std::string("a\0\xFD\xFF" "b\0", 6)},  // a NUL ends a stored text
  };
  for (const auto& c : cases) EXPECT_EQ(mapi::utf16le(c.utf8), c.utf16);
  // Only the first three cases are reversible: the last two lose their original bytes to U+FFFD,
  // so reading them back cannot give the input.
  for (const auto& c : std::span(cases, 3)) EXPECT_EQ(mapi::utf8_from_utf16le(c.utf16), c.utf8);
  // A lone high surrogate.
  EXPECT_EQ(mapi::utf8_from_utf16le(std::string("\x00\xD8", 2)), "\xEF\xBF\xBD");
}

TEST(MapiProperties, TagsTimesAndFixedValues) {
  // A tag packs the property id in its high 16 bits and the type in its low 16: Subject is id
  // 0x0037 with type 0x001F, the attached object is id 0x3701 with type 0x000D.
  EXPECT_EQ(tag::Subject.value(), 0x0037001Fu);
  EXPECT_EQ(tag::AttachDataObject.value(), 0x3701000Du);
  // filetime counts 100-nanosecond ticks on the Windows FILETIME scale, so Unix time zero maps to
  // this offset.
  EXPECT_EQ(mapi::filetime(0), 116444736000000000u);
  mapi::PropertyList list;
  list.add_int32(tag::MessageFlags, 0x11);
  list.add_time(tag::ClientSubmitTime, 1);
  list.add_text(tag::Subject, "");  // empty text is left out
  // Two items, not three, because the empty subject was dropped; items keep the order they were
  // added in.
  ASSERT_EQ(list.items().size(), 2u);
  // Integers are stored as four little-endian bytes: 0x11 becomes 11 00 00 00.
  EXPECT_EQ(list.items()[0].value, std::string("\x11\0\0\0", 4));
  // A time is stored as an eight-byte value.
  EXPECT_EQ(list.items()[1].value.size(), 8u);
  EXPECT_EQ(list.find(tag::Subject), nullptr);
}

TEST(MapiMessage, SubjectPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"Re: Lunch", "Re: "}, {"FW: x", "FW: "},
      {"AW: x", "AW: "},     {"Lunch", ""},
      {"Time: 10:30", ""},   {"12: x", ""},
      {"R e: x", ""},        {": x", ""},
      {"Re:x", ""},          {"\xD0\x9E\xD0\xA2: x", "\xD0\x9E\xD0\xA2: "},
  };
  // A prefix is taken only when a short run of letters is followed directly by a colon and a
  // space. Digits, an inner space, an empty word, no space after the colon or a four-letter word
  // like "Time" give none; non-ASCII letters count as letters.
  for (const auto& [subject, prefix] : cases) EXPECT_EQ(subject_prefix_of(subject), prefix);
}

TEST(MapiMessage, HeadFieldsInEveryCharset) {
  // The headers mix encoded-words in KOI8-R, ISO-8859-1, Shift_JIS and UTF-8; each must be decoded
  // to UTF-8 in the fields checked below.
  MapiMessage m =
      mapi_message_from_raw(crlf("Received: from relay by mx; Tue, 02 Jan 2024 10:00:05 +0000\n"
                                 "From: =?KOI8-R?B?8NLJ18XU?= <a@example.org>\n"
                                 "Sender: Assistant <s@example.org>\n"
                                 "To: =?ISO-8859-1?Q?J=F6rg?= <j@example.org>, plain@example.org\n"
                                 "Cc: Team: one@example.org, two@example.org;\n"
                                 "Bcc: =?Shift_JIS?B?k/qWe4zq?= <b@example.org>\n"
                                 "Subject: =?UTF-8?B?UmU6IMOcYmVy?=\n"
                                 "Date: Tue, 02 Jan 2024 09:59:00 +0000\n"
                                 "Message-ID: <id-1@example.org>\n"
                                 "\n"
                                 "Hello\n"));
  EXPECT_EQ(m.subject,
            "Re: \xC3\x9C"
            "ber");
  EXPECT_EQ(m.subject_prefix, "Re: ");
  EXPECT_EQ(m.normalized_subject,
            "\xC3\x9C"
            "ber");
  // From fills the sent-representing name and address, while Sender fills the sender pair.
  EXPECT_EQ(m.sent_representing_name, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  EXPECT_EQ(m.sent_representing_address, "a@example.org");
  EXPECT_EQ(m.sender_name, "Assistant");
  EXPECT_EQ(m.sender_address, "s@example.org");
  // Five recipients: two To entries, the Cc group's two members with the group name dropped, and
  // one Bcc.
  ASSERT_EQ(m.recipients.size(), 5u);
  EXPECT_EQ(m.recipients[0].name, "J\xC3\xB6rg");
  // An address without a display name uses the address as its name.
  EXPECT_EQ(m.recipients[1].name, "plain@example.org");
  EXPECT_EQ(m.recipients[2].type, mapi::kRecipientCc);
  EXPECT_EQ(m.recipients[3].address, "two@example.org");
  EXPECT_EQ(m.recipients[4].type, mapi::kRecipientBcc);
  EXPECT_EQ(m.recipients[4].name, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  // display_list joins the names of one recipient type with "; ".
  EXPECT_EQ(display_list(m, mapi::kRecipientTo), "J\xC3\xB6rg; plain@example.org");
  // The submit time comes from Date and the delivery time from the Received line's timestamp, 65
  // seconds later.
  EXPECT_EQ(m.submit_time, std::time_t{1704189540});
  EXPECT_EQ(m.delivery_time, std::time_t{1704189605});
  EXPECT_EQ(m.message_id, "<id-1@example.org>");
  // The transport headers hold the whole header block in its CRLF form, through the blank line
  // that ends it.
  EXPECT_TRUE(m.transport_headers.starts_with("Received: from relay"));
  EXPECT_TRUE(m.transport_headers.ends_with("Message-ID: <id-1@example.org>\r\n\r\n"));
  EXPECT_EQ(m.body, "Hello\r\n");
  EXPECT_FALSE(m.html);

  mapi::PropertyList p = message_properties(m);
  EXPECT_EQ(text_property(p, tag::MessageClass), "IPM.Note");
  EXPECT_EQ(text_property(p, tag::Subject), m.subject);
  EXPECT_EQ(text_property(p, tag::SenderEmailAddress), "s@example.org");
  // DisplayBcc is filled from the Bcc recipient's decoded name.
  EXPECT_EQ(text_property(p, tag::DisplayBcc), m.recipients[4].name);
  EXPECT_EQ(text_property(p, tag::Body), "Hello\r\n");
  // A plain-text message gets no Html property.
  EXPECT_EQ(p.find(tag::Html), nullptr);
  // HasAttachments is one zero byte when there are none.
  EXPECT_EQ(p.find(tag::HasAttachments)->value, std::string("\0", 1));
}

TEST(MapiMessage, BodiesAttachmentsAndEmbeddedMessages) {
  MapiMessage m = mapi_message_from_raw(
      crlf("From: a@example.org\n"
           "Subject: parts\n"
           "Content-Type: multipart/mixed; boundary=\"m\"\n"
           "\n"
           "--m\n"
           "Content-Type: multipart/related; boundary=\"r\"\n"
           "\n"
           "--r\n"
           "Content-Type: multipart/alternative; boundary=\"a\"\n"
           "\n"
           "--a\n"
           "Content-Type: text/plain; charset=koi8-r\n"
           "Content-Transfer-Encoding: base64\n"
           "\n"
           "8NLJ18XU\n"
           "--a\n"
           "Content-Type: text/html; charset=utf-8\n"
           "\n"
           "<p>Hi <img src=\"cid:logo@x\"></p>\n"
           "--a--\n"
           "--r\n"
           "Content-Type: image/png\n"
           "Content-ID: <logo@x>\n"
           "Content-Transfer-Encoding: base64\n"
           "\n"
           "iVBORw0KGgo=\n"
           "--r--\n"
           "--m\n"
           "Content-Type: application/octet-stream\n"
           "Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9.bin\n"
           "Content-Transfer-Encoding: base64\n"
           "\n"
           "AAEC/w==\n"
           "--m\n"
           "Content-Type: text/plain\n"
           "Content-Disposition: attachment; filename=\"notes.txt\"\n"
           "\n"
           "not the body\n"
           "--m\n"
           "Content-Type: message/rfc822\n"
           "\n"
           "From: inner@example.org\n"
           "Subject: inner\n"
           "Content-Type: multipart/mixed; boundary=\"i\"\n"
           "\n"
           "--i\n"
           "Content-Type: text/plain\n"
           "\n"
           "inner body\n"
           "--i\n"
           "Content-Type: application/pdf; name=\"doc.pdf\"\n"
           "\n"
           "%PDF\n"
           "--i--\n"
           "--m--\n"));
  // The body is the text/plain alternative, base64-decoded and converted from KOI8-R to UTF-8; the
  // text/plain part marked as an attachment further down does not replace it.
  EXPECT_EQ(m.body, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  ASSERT_TRUE(m.html);
  EXPECT_TRUE(m.html->starts_with("<p>Hi"));
  // Four attachments in part order: the related image, the binary file, the text file and the
  // attached message; the inner message's own PDF stays inside it.
  ASSERT_EQ(m.attachments.size(), 4u);

  const MapiAttachment& image = m.attachments[0];
  // A part with no file name gets "unnamed_attachment".
  EXPECT_EQ(image.long_file_name, "unnamed_attachment");
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(image.content_id, "logo@x");
  // Hidden because the HTML body refers to it as cid:logo@x; the angle brackets of Content-ID are
  // stripped.
  EXPECT_TRUE(image.hidden);
  EXPECT_EQ(image.data, std::string("\x89PNG\r\n\x1A\n", 8));

  const MapiAttachment& binary = m.attachments[1];
  // The RFC 2231 filename* parameter is percent-decoded as UTF-8, and the extension is taken from
  // the decoded name.
  EXPECT_EQ(binary.long_file_name, "\xC3\xA9t\xC3\xA9.bin");
  EXPECT_EQ(binary.extension, ".bin");
  EXPECT_EQ(binary.data, std::string("\x00\x01\x02\xFF", 4));
  EXPECT_FALSE(binary.hidden);

  EXPECT_EQ(m.attachments[2].long_file_name, "notes.txt");
  // The CRLF before the next boundary belongs to the boundary, not to the data.
  EXPECT_EQ(m.attachments[2].data, "not the body");

  const MapiAttachment& attached = m.attachments[3];
  ASSERT_TRUE(attached.embedded);
  // An attached message is named after its subject plus .eml and carries its content as a parsed
  // message instead of bytes.
  EXPECT_EQ(attached.long_file_name, "inner.eml");
  EXPECT_TRUE(attached.data.empty());
  EXPECT_EQ(attached.embedded->subject, "inner");
  EXPECT_EQ(attached.embedded->body, "inner body");
  ASSERT_EQ(attached.embedded->attachments.size(), 1u);
  // A part named only through the Content-Type name parameter still gets that file name.
  EXPECT_EQ(attached.embedded->attachments[0].long_file_name, "doc.pdf");

  mapi::PropertyList p = attachment_properties(binary, 1);
  EXPECT_EQ(p.find(tag::AttachDataBinary)->value, binary.data);
  EXPECT_EQ(text_property(p, tag::AttachLongFilename), binary.long_file_name);
  // AttachMethod 1 keeps the bytes in the attachment itself; 5 marks an embedded message, which
  // then has no data property.
  EXPECT_EQ(p.find(tag::AttachMethod)->value, std::string("\x01\0\0\0", 4));
  mapi::PropertyList e = attachment_properties(attached, 3);
  EXPECT_EQ(e.find(tag::AttachMethod)->value, std::string("\x05\0\0\0", 4));
  EXPECT_EQ(e.find(tag::AttachDataBinary), nullptr);
  // With attachments present, HasAttachments is one byte of value 1.
  EXPECT_EQ(message_properties(m).find(tag::HasAttachments)->value, "\x01");
}

// A message of an HTML body and one picture for each content id, in order.
MapiMessage with_pictures(std::string_view html, const std::vector<std::string>& ids) {
  // The HTML part comes first, so the attachment order matches the order of ids.
  std::string raw =
      "Subject: pictures\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
      "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  raw.append(html).append("\r\n");
  // Duplicate ids give separate parts, so each copy gets its own hidden flag.
  for (const std::string& id : ids)
    raw += "--r\r\nContent-Type: image/png\r\nContent-ID: <" + id + ">\r\n\r\npicture\r\n";
  return mapi_message_from_raw(raw + "--r--\r\n");
}

std::vector<bool> hidden_flags(const MapiMessage& m) {
  std::vector<bool> out;
  for (const MapiAttachment& a : m.attachments) out.push_back(a.hidden);
  return out;
}

TEST(MapiMessage, PicturesTheHtmlShowsByContentIdAreHidden) {
  struct Case {
    std::string html;
    std::vector<std::string> ids;
    std::vector<bool> hidden;
  };
  // An id is hidden exactly when "cid:" followed by the whole id occurs in the HTML. img1 is
  // hidden by cid:img10 but img100 is not, a repeated id is hidden in each copy, the match is
  // case-sensitive and allows no space, and a bare trailing cid: hides nothing.
  const Case cases[] = {
      {"<img src=\"cid:logo@x\">", {"logo@x", "other@x"}, {true, false}},
      // A reference shows every id it begins with.
      {"<img src=\"cid:img10\">", {"img1", "img10", "img100", "img2"}, {true, true, false, false}},
      {"cid:ab cid:ac",
       {"a", "ab", "abc", "ac", "b", "ab"},
       {true, true, false, true, false, true}},
      // References overlap: "cid:cid:x" shows "cid:x" and "x".
      {"cid:cid:x", {"cid:x", "x", "cid"}, {true, true, true}},
      {"CID:logo cid :logo", {"logo"}, {false}},
      {"cid:a\x7F cid:a\xC3\xA9", {"a\xC3\xA9", "a\x7F", "a\x01", "a"}, {true, true, false, true}},
      {"no reference", {"x"}, {false}},
      {"ends with cid:", {"x"}, {false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hidden_flags(with_pictures(c.html, c.ids)), c.hidden) << c.html;

  // Many references and many ids in a seeded random mix: each id is hidden exactly when the HTML
  // holds "cid:" followed by it.
  std::mt19937 random(20261215);
  // All draws share one seeded generator, so the same HTML texts and ids come back on every run as
  // long as the calls stay in this order.
  auto text = [&](const std::vector<std::string_view>& pieces, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 50; ++round) {
    // The pieces include "cid:" and also its letters and colon singly, so references arise both
    // whole and spelled out, and they overlap.
    const std::string html = text({"cid:", "a", "b", "c", "d", "i", ":"}, 200);
    std::vector<std::string> ids;
    std::vector<bool> expected;
    for (int i = 0; i < 30; ++i) {
      // Ids are one to four pieces long, drawn from the same letters, so many of them do occur in
      // the HTML.
      ids.push_back(text({"a", "b", "c", "d", "i", ":"}, 1 + random() % 4));
      // The expected flag is a plain substring search, the rule the cases above illustrate.
      expected.push_back(html.find("cid:" + ids.back()) != std::string::npos);
    }
    EXPECT_EQ(hidden_flags(with_pictures(html, ids)), expected) << html;
  }
}

TEST(MapiMessage, DeferredAttachmentBytesAreStreamedOnRequest) {
  // read_message keeps the parts. With Deferred, the attachments carry no bytes, and those bytes
  // are read from the parts when streamed.
  MessageFacts facts =
      read_message(crlf("Subject: deferred\n"
                        "Content-Type: multipart/mixed; boundary=\"m\"\n"
                        "\n"
                        "--m\n"
                        "Content-Type: text/plain\n"
                        "\n"
                        "body\n"
                        "--m\n"
                        "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                        "Content-Transfer-Encoding: base64\n"
                        "\n"
                        "AAEC/w==\n"
                        "--m\n"
                        "Content-Type: application/octet-stream; name=\"bad.bin\"\n"
                        "Content-Transfer-Encoding: base64\n"
                        "\n"
                        "AA*C\n"
                        "--m\n"
                        "Content-Type: message/rfc822\n"
                        "\n"
                        "Subject: inner\n"
                        "Content-Type: application/pdf; name=\"in.pdf\"\n"
                        "\n"
                        "%PDF\n"
                        "--m--\n"));
  MapiMessage m = mapi_message_of(facts, AttachmentBytes::Deferred);
  ASSERT_EQ(m.attachments.size(), 3u);
  auto streamed = [](const MapiAttachment& a) {
    std::string out;
    // The taker appends each piece and returns true to ask for more; the stream must report
    // success.
    EXPECT_TRUE(stream_attachment_data(a, [&](std::string_view s) { return out += s, true; }));
    return out;
  };
  // Decoded, or as it stands where it cannot be decoded; the size told beforehand is the size of
  // what is streamed.
  const std::pair<std::string, std::string> bytes[] = {
      {"a.bin", std::string("\x00\x01\x02\xFF", 4)}, {"bad.bin", "AA*C"}};
  // The undecodable base64 "AA*C" is streamed as it stands, and the reported size matches that raw
  // length.
  for (size_t i = 0; i < 2; ++i) {
    const MapiAttachment& a = m.attachments[i];
    EXPECT_EQ(a.long_file_name, bytes[i].first);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(streamed(a), bytes[i].second);
    EXPECT_EQ(attachment_data_size(a), bytes[i].second.size());
    // Streaming leaves data empty.
    EXPECT_TRUE(a.data.empty());
  }
  // A taker that stops the stream stops it.
  EXPECT_FALSE(stream_attachment_data(m.attachments[0], [](std::string_view) { return false; }));
  // An attached message's own attachments are always loaded: its parts do not outlive the read.
  ASSERT_TRUE(m.attachments[2].embedded);
  const MapiAttachment& inner = m.attachments[2].embedded->attachments.at(0);
  EXPECT_EQ(inner.source, nullptr);
  EXPECT_EQ(inner.data, "%PDF");
}

TEST(MapiMessage, AnUnreadableMessageKeepsItsBytesAsAnAttachment) {
  const std::string raw = "this is no header\r\n\r\nbody";
  MapiMessage m = mapi_message_from_raw(raw);
  EXPECT_EQ(m.subject, "");
  // size counts the raw input even though none of it was parsed.
  EXPECT_EQ(m.size, raw.size());
  ASSERT_EQ(m.attachments.size(), 1u);
  // The raw bytes are kept whole as one attachment named message.eml.
  EXPECT_EQ(m.attachments[0].long_file_name, "message.eml");
  EXPECT_EQ(m.attachments[0].data, raw);
}

}  // namespace
}  // namespace qo::converter
