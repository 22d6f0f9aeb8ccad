#!/usr/bin/env python3
"""The converter's cost of huge headers: one message whose Subject, From, To, a plain long header,
one long encoded word and a run of encoded words that never end are each about SIZE bytes,
written to msg and json by this build's converter and by another (--baseline) in interleaved
rounds, for each SIZE; medians and ranges of the seconds and of the ratio baseline / this build
(above 1: this build is faster). A run is checked: the message has its one file, named from its
decoded subject.

Usage: bench/header_decode_bench.py --baseline OTHER/email-converter [--sizes 0.1,0.4,1.2]
                                    [--formats msg,json] [--pairs N]
       bench/header_decode_bench.py --write SIZE FILE   (only write the message, SIZE in MB)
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


def file_name(subject, fmt):
    """The file a subject names: its first NAME_BYTES bytes, cut at a character's start."""
    cut = subject.encode()[:NAME_BYTES].decode(errors="ignore")
    return f"{cut}.{fmt}"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--write":
        with open(sys.argv[3], "wb") as f:
            f.write(message(int(float(sys.argv[2]) * 1e6))[0])
        return 0
    ap = pair_parser(__doc__, messages=1, pairs=3)
    ap.add_argument("--sizes", default="0.1,0.4,1.2", help="header sizes in MB")
    ap.add_argument("--formats", default="msg,json")
    a = ap.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="header-decode-bench-") as scratch:
        for fmt in a.formats.split(","):
            for size in a.sizes.split(","):
                raw, subject = message(int(float(size) * 1e6))
                print(f"{fmt}: one message, headers of {size} MB each", flush=True)
                ours, base, ok = compare(a, fmt, [(subject, raw)], scratch,
                                         [file_name(subject, fmt)])
                print(f"{fmt} {size} MB: {summary(ours, base)}", flush=True)
                failed |= not ok
    return verdict(failed)


if __name__ == "__main__":
    sys.exit(main())
