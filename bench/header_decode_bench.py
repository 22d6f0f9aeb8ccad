#!/usr/bin/env python3
"""The converter's cost of huge headers: one message whose Subject, From, To, a plain long header,
one long encoded word and a run of encoded words that never end are each about SIZE bytes,
written to msg and json by this build's converter and by another (--baseline) in interleaved
rounds, for each SIZE; medians and ranges of the seconds and of the ratio baseline / this build
(above 1: this build is faster). A run is checked: the message has its one file, named from its
decoded subject.

--shape params writes instead a message whose sender's one display name is SIZE bytes of encoded
words that never end, with four attachments whose Content-Type / Content-Disposition parameters
are each about SIZE bytes: a quoted name with escapes, a name in RFC 2231 continuations, thousands
of parameters, a quoted name of encoded words as mail clients write them, and a quoted name of
encoded words that never end.

Usage: bench/header_decode_bench.py --baseline OTHER/email-converter [--sizes 0.1,0.4,1.2]
                                    [--formats msg,json] [--pairs N] [--shape headers|params]
       bench/header_decode_bench.py --write SIZE FILE [params]   (only write the message, SIZE
                                                                    in MB)
"""
import base64
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from converter_html_bench import compare, pair_parser, summary, verdict  # noqa: E402

NAME_BYTES = 255 - 24  # a file name's room for the subject (the rest: " (N)" and the extension)


def folded(name, tokens):
    """A header field of `tokens` joined by blanks, folded before a token once a line is long."""
    lines, line = [], f"{name}:"
    for t in tokens:
        if len(line) + 1 + len(t) > 76 and line != f"{name}:":
            lines.append(line)
            line = ""
        line += " " + t
    lines.append(line)
    return "\r\n".join(lines) + "\r\n"


def subject_words(size):
    """Encoded words of three charsets and both encodings, and their decoded text."""
    words, text, n = [], [], 0
    while sum(len(w) + 1 for w in words) < size:
        piece = f"Teil {n} Grüße "
        kind = n % 3
        if kind == 0:
            words.append("=?UTF-8?B?" + base64.b64encode(piece.encode()).decode() + "?=")
        elif kind == 1:
            q = "".join(c if c.isascii() and c.isalnum()
                        else "".join("=%02X" % b for b in c.encode("iso-8859-1")) for c in piece)
            words.append("=?ISO-8859-1?Q?" + q.replace("=20", "_") + "?=")
        else:
            words.append("=?windows-1252?B?" + base64.b64encode(piece.encode("cp1252")).decode()
                         + "?=")
        text.append(piece)
        n += 1
    return words, "".join(text)


def address_list(size, host):
    out, n = [], 0
    while sum(len(a) + 2 for a in out) < size:
        name = (f"=?UTF-8?B?{base64.b64encode(f'Zoë {n}'.encode()).decode()}?=" if n % 2
                else f"\"Person {n}\"")
        out.append(f"{name} <p{n}@{host}>,")
        n += 1
    out[-1] = out[-1].rstrip(",")
    return out


def message(size):
    """One message with headers of about `size` bytes each; also the subject's decoded text."""
    words, subject = subject_words(size)
    plain = [f"word{n}" for n in range(size // 9)]
    long_word = "=?UTF-8?B?" + base64.b64encode(("ü" * (size // 3)).encode()).decode() + "?="
    unclosed = ["=?UTF-8?B?R3LD"] * (size // 15)  # encoded words that never end
    head = (folded("From", address_list(size, "from.example.org"))
            + folded("To", address_list(size, "to.example.org"))
            + folded("Subject", words) + folded("X-Plain", plain)
            + f"X-Long-Word: {long_word}\r\n" + folded("X-Unclosed", unclosed)
            + "Date: Mon, 11 Mar 2024 10:00:00 +0000\r\nMessage-ID: <huge@example.org>\r\n"
            + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n")
    return (head + "A message with huge headers.\r\n").encode(), subject


def unclosed_name(size):
    """A display name of encoded words that never end, about `size` bytes."""
    return " ".join(["=?utf-8?q?Gr=C3=BC=C3=9Fe"] * (size // 26))


def quoted_name(size):
    """A quoted file name of about `size` bytes with escaped quotes and backslashes."""
    unit = 'Quarterly \\"report\\" part \\\\ '
    return '"' + unit * (size // len(unit)) + 'end.pdf"'


def continued_name(size):
    """A file name in RFC 2231 continuations (percent escapes of UTF-8) of about `size` bytes."""
    parts, total, n = [], 0, 0
    while total < size:
        part = f" filename*{n}*={'utf-8' + chr(39) * 2 if n == 0 else ''}Gr%C3%BC%C3%9Fe_{n}_"
        parts.append(part)
        total += len(part) + 1
        n += 1
    return ";".join(parts)


def many_params(size):
    return "; ".join(f"p{n}=value{n}" for n in range(size // 16))


def encoded_name(size):
    """A quoted name of encoded words, as some mail clients write a long non-ASCII name."""
    word = "=?UTF-8?B?" + base64.b64encode("Grüße aus Köln ".encode()).decode() + "?="
    return '"' + " ".join([word] * (size // (len(word) + 1))) + '.txt"'


def params_message(size):
    """One message whose sender's display name and each attachment's parameters are about `size`
    bytes each; also its subject."""
    subject = f"Huge parameters {size}"
    attachment = ("Content-Type: application/octet-stream{}\r\nContent-Disposition: attachment{}"
                  "\r\nContent-Transfer-Encoding: base64\r\n\r\nUXVvcnZhbmU=\r\n")
    parts = [attachment.format(f"; name={quoted_name(size)}", f"; filename={quoted_name(size)}"),
             attachment.format("", ";" + continued_name(size)),
             attachment.format("; " + many_params(size), "; filename=many.bin"),
             attachment.format(f"; name={encoded_name(size)}", ""),
             attachment.format(f'; name="{unclosed_name(size)}"', "")]
    body = "".join(f"--b0\r\n{p}" for p in
                   ["Content-Type: text/plain; charset=utf-8\r\n\r\nHuge parameters.\r\n"]
                   + parts) + "--b0--\r\n"
    head = (f"From: {unclosed_name(size)} <sender@example.org>\r\nTo: r@example.org\r\n"
            f"Subject: {subject}\r\nDate: Mon, 11 Mar 2024 10:00:00 +0000\r\n"
            "Message-ID: <params@example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=b0\r\n\r\n")
    return (head + body).encode(), subject


SHAPES = {"headers": message, "params": params_message}


def file_name(subject, fmt):
    """The file a subject names: its first NAME_BYTES bytes, cut at a character's start."""
    cut = subject.encode()[:NAME_BYTES].decode(errors="ignore")
    return f"{cut}.{fmt}"


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--write":
        shape = SHAPES[sys.argv[4] if len(sys.argv) == 5 else "headers"]
        with open(sys.argv[3], "wb") as f:
            f.write(shape(int(float(sys.argv[2]) * 1e6))[0])
        return 0
    ap = pair_parser(__doc__, messages=1, pairs=3)
    ap.add_argument("--sizes", default="0.1,0.4,1.2", help="header sizes in MB")
    ap.add_argument("--formats", default="msg,json")
    ap.add_argument("--shape", default="headers", choices=sorted(SHAPES))
    a = ap.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="header-decode-bench-") as scratch:
        for fmt in a.formats.split(","):
            for size in a.sizes.split(","):
                raw, subject = SHAPES[a.shape](int(float(size) * 1e6))
                print(f"{fmt}: one message, {a.shape} of {size} MB each", flush=True)
                ours, base, ok = compare(a, fmt, [(subject, raw)], scratch,
                                         [file_name(subject, fmt)])
                print(f"{fmt} {size} MB: {summary(ours, base)}", flush=True)
                failed |= not ok
    return verdict(failed)


if __name__ == "__main__":
    sys.exit(main())
