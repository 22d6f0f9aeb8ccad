#!/usr/bin/env python3
"""Messages in many scripts and charsets, made the way real senders make them: legacy charsets in
the bodies and the headers, encoded words in B and Q forms, attachment names as RFC 2231 parameters
(one value, and continued over several) and as the encoded words some mailers put in quotes, HTML
and plain bodies, right-to-left and mixed-direction text, characters outside the basic plane,
emoji sequences and combining marks.

Each entry of CORPUS is a dict:
  name        a short ASCII id
  raw         the message bytes (CRLF line ends)
  subject     the subject as a reader must decode it
  sender      (name, address) of the From header
  recipient   (name, address) of the To header
  body        a sentence of the body as a reader must show it
  html        whether the body is HTML
  attachment  (file name, bytes) or None

Run as a program, it writes every message as <name>.eml into the folder given (for trying the
application or the converter by hand):  intl_corpus.py OUTPUT_FOLDER
"""
import base64
import os
import quopri
import sys
import urllib.parse


def b_word(text, charset):
    """`text` as one Base64 encoded word (ISO-2022-JP words end in ASCII, as the encoder does)."""
    return f"=?{charset}?B?{base64.b64encode(text.encode(charset)).decode()}?="


def q_word(text, charset):
    """`text` as one Q encoded word: spaces as "_", everything else outside plain ASCII as =XX."""
    out = ""
    for byte in text.encode(charset):
        c = chr(byte)
        if c == " ":
            out += "_"
        elif c.isascii() and c.isalnum():
            out += c
        else:
            out += f"={byte:02X}"
    return f"=?{charset}?Q?{out}?="


def b_words_utf8(text, size=45):
    """`text` as UTF-8 B words of whole characters, at most `size` bytes each, one a folded line
    (as mail programs fold a long subject)."""
    words, chunk = [], b""
    for ch in text:
        data = ch.encode()
        if len(chunk) + len(data) > size:
            words.append(chunk)
            chunk = b""
        chunk += data
    words.append(chunk)
    return "\r\n ".join(f"=?UTF-8?B?{base64.b64encode(w).decode()}?=" for w in words)


def rfc2231(name, charset="utf-8", pieces=1):
    """A filename parameter in RFC 2231 form, continued over `pieces` parts when above one."""
    encoded = urllib.parse.quote(name.encode(charset), safe="")
    if pieces == 1:
        return f"filename*={charset}''{encoded}"
    step = -(-len(encoded) // pieces)
    # Never cut a %XX escape between two parts.
    parts, pos = [], 0
    while pos < len(encoded):
        end = min(pos + step, len(encoded))
        while end < len(encoded) and "%" in encoded[end - 2:end]:
            end += 1
        parts.append(encoded[pos:end])
        pos = end
    return ";\r\n ".join(f"filename*{i}*={charset}''{p}" if i == 0 else f"filename*{i}*={p}"
                         for i, p in enumerate(parts))


def body_part(text, subtype, charset, encoding):
    """Header lines and bytes of a text part."""
    data = text.encode(charset)
    if encoding == "base64":
        b64 = base64.b64encode(data).decode()
        data = "\r\n".join(b64[i:i + 76] for i in range(0, len(b64), 76)).encode() + b"\r\n"
    elif encoding == "quoted-printable":
        data = quopri.encodestring(data.replace(b"\r\n", b"\n")).replace(b"\n", b"\r\n")
    head = (f"Content-Type: text/{subtype}; charset={charset}\r\n"
            f"Content-Transfer-Encoding: {encoding}\r\n")
    return head.encode(), data


def html_of(text, direction=None):
    attr = f' dir="{direction}"' if direction else ""
    return f"<html><body{attr}><p>{text}</p></body></html>\r\n"


def message(*, subject_header, from_header, to_header, text, subtype="plain", charset="utf-8",
            encoding="base64", attachment=None, direction=None,
            date="Mon, 11 Mar 2024 10:00:00 +0900"):
    """A message whose headers are given as they go on the wire (ASCII, or raw UTF-8)."""
    if subtype == "html":
        text = html_of(text, direction)
    head, data = body_part(text + "\r\n", subtype, charset, encoding)
    top = (f"From: {from_header}\r\nTo: {to_header}\r\nSubject: {subject_header}\r\n"
           f"Date: {date}\r\nMIME-Version: 1.0\r\n").encode()
    if not attachment:
        return top + head + b"\r\n" + data
    disposition, content = attachment
    b64 = base64.b64encode(content).decode()
    return (top + b'Content-Type: multipart/mixed; boundary="intl-b"\r\n\r\n--intl-b\r\n' + head +
            b"\r\n" + data + b"--intl-b\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; " +
            disposition.encode() + b"\r\n\r\n" + b64.encode() + b"\r\n--intl-b--\r\n")


def encoded(text, charset, form):
    """A header text as it goes on the wire: one B or Q word, UTF-8 B words that part characters
    ("split"), or the raw text ("raw")."""
    if form == "raw":
        return text
    if form == "split":
        return b_words_utf8(text, 7)
    return b_word(text, charset) if form == "B" else q_word(text, charset)


def disposition(name, form):
    """The filename parameter: RFC 2231 in a charset, continued over `pieces` parts; or the
    encoded word in quotes some mailers write."""
    kind, charset, pieces = form
    if kind == "word":
        return f'filename="{b_word(name, charset)}"'
    return rfc2231(name, charset, pieces)


DATA = b"%PDF-1.4 attachment bytes \x00\x01\x02\xff"

# name; header charset and the forms of Subject, From and To; body charset, subtype and transfer
# encoding; subject, sender, recipient, a sentence of the body; attachment name and parameter form.
ROWS = [
    # Japanese as Japanese mailers send it: ISO-2022-JP everywhere, the attachment name as an
    # encoded word in quotes.
    ("ja-iso2022", ("iso-2022-jp", "B", "B", "B"), ("iso-2022-jp", "plain", "7bit"),
     "会議の議事録について", ("山田 太郎", "yamada@example.jp"), ("佐藤 花子", "sato@example.jp"),
     "お疲れ様です。本日の会議の議事録を送ります。ご確認ください。",
     ("議事録.pdf", ("word", "iso-2022-jp", 1))),
    # Shift_JIS HTML, the attachment name in RFC 2231 form.
    ("ja-sjis-html", ("shift_jis", "B", "B", "B"), ("shift_jis", "html", "base64"),
     "見積書の送付（２０２４年度）", ("鈴木 一郎", "suzuki@example.jp"), ("高橋様", "takahashi@example.jp"),
     "いつもお世話になっております。見積書を添付いたします。",
     ("見積書_２０２４.xlsx", ("2231", "utf-8", 1))),
    # Korean in EUC-KR.
    ("ko-euckr", ("euc-kr", "B", "B", "B"), ("euc-kr", "plain", "base64"),
     "회의 일정 안내", ("김민수", "minsu@example.kr"), ("이서연", "seoyeon@example.kr"),
     "안녕하세요. 다음 주 회의 일정을 알려드립니다.", None),
    # Simplified Chinese: GB2312 headers, a GBK body (as mailers label GB2312 that is GBK), HTML,
    # the attachment name in RFC 2231 form in GB2312.
    ("zh-gb2312-html", ("gb2312", "B", "B", "B"), ("gbk", "html", "base64"),
     "关于下周项目进度的报告", ("王伟", "wangwei@example.cn"), ("张丽", "zhangli@example.cn"),
     "各位同事：附件是本周的项目进度报告，请查收。", ("进度报告.docx", ("2231", "gb2312", 1))),
    # Traditional Chinese in Big5, Q words, a quoted-printable body.
    ("zh-big5-q", ("big5", "Q", "Q", "Q"), ("big5", "plain", "quoted-printable"),
     "季度財務報表", ("陳志明", "chen@example.tw"), ("林美玲", "lin@example.tw"),
     "請參閱本季度的財務報表，謝謝。", None),
    # Arabic in windows-1256 with numbers and Latin in the right-to-left text.
    ("ar-cp1256", ("windows-1256", "B", "B", "Q"), ("windows-1256", "plain", "quoted-printable"),
     "اجتماع الفريق غدا", ("محمد أحمد", "mohammed@example.sa"), ("فاطمة علي", "fatima@example.sa"),
     "الاجتماع في الساعة 10:30 في غرفة B-12 مع فريق Sales.", None),
    # Hebrew in ISO-8859-8, Q words, an HTML body that says its direction.
    ("he-8859-8-html", ("iso-8859-8", "Q", "Q", "B"), ("iso-8859-8", "html", "quoted-printable"),
     "שלום לכולם", ("דוד כהן", "david@example.co.il"), ("רחל לוי", "rachel@example.co.il"),
     "הדוח השנתי מצורף להודעה זו.", None),
    # Hindi: Devanagari with its vowel signs and conjuncts, the attachment name in RFC 2231 form
    # continued over three parts.
    ("hi-utf8", ("utf-8", "B", "B", "Q"), ("utf-8", "plain", "base64"),
     "नमस्ते, बैठक की सूचना", ("राहुल शर्मा", "rahul@example.in"),
     ("प्रिया सिंह", "priya@example.in"),
     "कृपया संलग्न दस्तावेज़ देखें और अपनी प्रतिक्रिया भेजें।",
     ("रिपोर्ट_अंतिम.pdf", ("2231", "utf-8", 3))),
    # Thai, whose vowels and tone marks stack on the consonants, in quoted-printable HTML.
    ("th-utf8-html", ("utf-8", "Q", "B", "B"), ("utf-8", "html", "quoted-printable"),
     "สวัสดีครับ เรื่องการประชุม", ("สมชาย ใจดี", "somchai@example.th"),
     ("สมหญิง รักไทย", "somying@example.th"), "ขอบคุณสำหรับการตอบกลับอย่างรวดเร็ว", None),
    # Russian in KOI8-R, an 8-bit body.
    ("ru-koi8r", ("koi8-r", "B", "B", "Q"), ("koi8-r", "plain", "8bit"),
     "Привет, отчёт за квартал", ("Иван Петров", "ivan@example.ru"),
     ("Ольга Смирнова", "olga@example.ru"),
     "Отчёт готов. Съешь же ещё этих мягких французских булок.", None),
    # Greek in ISO-8859-7, Q words, the attachment name in RFC 2231 form in that charset.
    ("el-8859-7", ("iso-8859-7", "Q", "Q", "B"), ("iso-8859-7", "plain", "quoted-printable"),
     "Καλημέρα σας, συνάντηση", ("Γιώργος Παπαδόπουλος", "giorgos@example.gr"),
     ("Ελένη", "eleni@example.gr"), "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία.",
     ("Έκθεση.pdf", ("2231", "iso-8859-7", 1))),
    # Emoji (a skin tone, a family joined by ZWJ, a flag) and a CJK character outside the basic
    # plane; subject words that part characters between them.
    ("emoji-utf8", ("utf-8", "split", "B", "B"), ("utf-8", "plain", "base64"),
     "🎉 Party time 🎂 𠮷野家 👍🏽", ("Zoë 😀 Müller", "zoe@example.org"),
     ("👨‍👩‍👧 Family", "family@example.org"), "See you there 🇯🇵 🍣 — 𠮷 is outside the basic plane.",
     ("🎉 invitation 𠮷.txt", ("2231", "utf-8", 1))),
    # Combining marks written apart from their letters, and Vietnamese with two marks a letter.
    ("combining-utf8", ("utf-8", "Q", "Q", "B"), ("utf-8", "plain", "quoted-printable"),
     "Cafe\u0301 Zoe\u0308 — Tiếng Việt", ("Ame\u0301lie Nguyễn", "amelie@example.vn"),
     ("Trần Thị Hương", "huong@example.vn"),
     "Xin chào, re\u0301sume\u0301 na\u0308ive — Chúc mừng năm mới.", None),
    # Mixed directions in one line: Hebrew and Arabic among Latin words and numbers.
    ("mixed-direction", ("utf-8", "B", "B", "B"), ("utf-8", "html", "base64"),
     "Re: דוח Q3 report تقرير 2024 (final)", ("Dana דנה", "dana@example.org"),
     ("Omar عمر", "omar@example.org"), "The total is 1,250 ש\"ח and the تقرير is ready at 09:15.",
     None),
    # Headers in raw UTF-8 (as an internationalised mail system passes them on).
    ("raw-utf8-headers", ("utf-8", "raw", "raw", "raw"), ("utf-8", "plain", "8bit"),
     "Raw UTF-8 件名 Größe", ("Jürgen Groß", "juergen@example.de"), ("小林", "kobayashi@example.jp"),
     "Headers written without encoded words: 件名 Größe.", None),
]


def corpus():
    out = []
    for name, (charset, sform, fform, tform), (body_charset, subtype, transfer), subject, sender, \
            recipient, body, attachment in ROWS:
        raw = message(
            subject_header=encoded(subject, charset, sform),
            from_header=f"{encoded(sender[0], charset, fform)} <{sender[1]}>",
            to_header=f"{encoded(recipient[0], charset, tform)} <{recipient[1]}>",
            text=body, subtype=subtype, charset=body_charset, encoding=transfer,
            attachment=(disposition(attachment[0], attachment[1]), DATA) if attachment else None,
            direction="rtl" if name.startswith("he-") else None)
        out.append(dict(name=name, raw=raw, subject=subject, sender=sender, recipient=recipient,
                        body=body, html=subtype == "html",
                        attachment=(attachment[0], DATA) if attachment else None))
    return out


# Subjects long in many-byte characters: the file names made from them must stay within 255
# bytes and be cut at a character boundary.
def long_subjects():
    return [
        ("long-japanese", "長い件名のテスト" * 20),          # 3 bytes a character, 480 bytes
        ("long-emoji", "🎉😀👍🍣" * 20),                   # 4 bytes a character, 320 bytes
        ("long-combining", "e\u0301" * 100),              # 3 bytes a pair, 300 bytes
    ]


def long_subject_message(subject):
    return message(subject_header=b_words_utf8(subject), from_header="Long <long@example.org>",
                   to_header="to@example.org", text="A long subject.", encoding="base64")


CORPUS = corpus()

if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for e in CORPUS:
        with open(os.path.join(folder, e["name"] + ".eml"), "wb") as fh:
            fh.write(e["raw"])
    for name, subject in long_subjects():
        with open(os.path.join(folder, name + ".eml"), "wb") as fh:
            fh.write(long_subject_message(subject))
