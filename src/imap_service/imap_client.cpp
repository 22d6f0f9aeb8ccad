#include "imap_service/imap_client.h"

#include <algorithm>
#include <cstring>

namespace qo {

using imap::ResponseLine;
using imap::StatusText;

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kShrinkAbove = size_t{16} << 20;
constexpr char kBadInput[] = "Invalid character in input";

bool is_atom_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return c != '(' && c != ')' && c != '{' && c != '"' && c != '\\';
}

bool is_atom(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_atom_char(c)) return false;
  return true;
}

// A flag: an atom, optionally after one leading backslash ("\Seen", "$Forwarded").
bool is_flag(std::string_view s) {
  if (!s.empty() && s[0] == '\\') s.remove_prefix(1);
  return is_atom(s);
}

bool is_sequence_set(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*')) return false;
  return true;
}

bool is_list_pattern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_atom_char(c) && c != '%') return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string server_text(const StatusText& st) {
  if (st.text.empty()) return "no explanation given";
  return std::string(st.text);
}

std::string unparsable(std::string_view reason) {
  return "Bye Response: unable to parse server response (" + std::string(reason) + ")";
}

// One part of a command on the wire: protocol text, or a literal's bytes.
struct Piece {
  std::string_view bytes;
  bool literal = false;
};

}  // namespace

ImapSearchArg ImapSearchArg::string(std::string text) {
  bool seven_bit = imap::is_safe_text(text);
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) seven_bit = false;
  return seven_bit ? quoted(std::move(text)) : literal(std::move(text));
}

struct ImapClient::Impl {
  using Untagged = std::function<Status(const ResponseLine&)>;

  struct Tagged {
    std::string word;  // upper case
    std::string code;
  };

  std::unique_ptr<ImapStream> stream;
  imap::Limits limits;
  imap::ResponseFramer framer;
  std::unique_ptr<char[]> buf;
  size_t cap = 0, beg = 0, end = 0;
  uint32_t tag_counter = 0;
  std::vector<std::string> caps;

  Impl(std::unique_ptr<ImapStream> s, imap::Limits l)
      : stream(std::move(s)), limits(l), framer(l) {}

  void close() {
    if (stream) {
      stream->close();
      stream.reset();
    }
  }

  Status fatal(std::string text) {
    close();
    return err(std::move(text));
  }

  void ensure(size_t need) {
    if (need <= cap) return;
    size_t n = std::max({cap * 2, need, size_t{16384}});
    auto fresh = std::make_unique_for_overwrite<char[]>(n);
    if (end) std::memcpy(fresh.get(), buf.get(), end);
    buf = std::move(fresh);
    cap = n;
  }

  // Reads one whole response (line, literals and the lines after them) into the buffer. The view
  // stays valid until the next call.
  Result<std::string_view> read_response() {
    if (!stream) return err("Connection Lost");
    if (beg > 0) {
      size_t left = end - beg;
      if (cap > kShrinkAbove && left < kReadChunk * 8) {
        auto fresh = std::make_unique_for_overwrite<char[]>(kReadChunk * 8);
        if (left) std::memcpy(fresh.get(), buf.get() + beg, left);
        buf = std::move(fresh);
        cap = kReadChunk * 8;
      } else if (left) {
        std::memmove(buf.get(), buf.get() + beg, left);
      }
      end = left;
      beg = 0;
    }
    framer.reset();
    for (;;) {
      auto step = framer.next(std::string_view(buf.get(), end));
      switch (step.need) {
        case imap::ResponseFramer::Need::Done:
          beg = framer.size();
          return std::string_view(buf.get(), framer.size());
        case imap::ResponseFramer::Need::Error:
          return fatal(unparsable(framer.error())).take_error();
        case imap::ResponseFramer::Need::Line:
        case imap::ResponseFramer::Need::Bytes: {
          size_t want = std::max(step.bytes, kReadChunk);
          ensure(end + want);
          auto n = stream->read_some(std::span<char>(buf.get() + end, want));
          if (!n) return fatal(n.error()).take_error();
          if (*n == 0) return fatal("Connection Lost").take_error();
          end += *n;
          break;
        }
      }
    }
  }

  Status write(std::span<const std::string_view> pieces) {
    if (!stream) return err("Connection Lost");
    auto s = stream->write_all(pieces);
    if (!s) return fatal(s.error());
    return {};
  }

  std::string next_tag() { return "a" + std::to_string(++tag_counter); }

  void note_capabilities(const ResponseLine& line) {
    if (line.is("CAPABILITY")) {
      caps = imap::read_capabilities(line.rest);
      return;
    }
    if (line.is("OK") || line.is("PREAUTH")) {
      auto st = imap::read_status_text(line.rest);
      if (st.code.size() > 11 && upper(st.code.substr(0, 11)) == "CAPABILITY ")
        caps = imap::read_capabilities(st.code.substr(11));
    }
  }

  // Handles one response while waiting for `tag`. Returns true (with `result` set) when it is the
  // tagged answer. Untagged data goes to `on_untagged`; its first error is kept in `first_error`.
  bool handle(std::string_view response, const std::string& tag, const Untagged& on_untagged,
              std::optional<std::string>& first_error, Status& result, Tagged* tagged) {
    auto line = imap::classify(response);
    if (!line) {
      // Without a readable tag the answer to our command cannot be told apart: give up.
      result = fatal(unparsable(line.error()));
      return true;
    }
    if (line->kind == ResponseLine::Kind::Continuation) return false;
    if (line->kind == ResponseLine::Kind::Untagged) {
      note_capabilities(*line);
      if (on_untagged) {
        auto s = on_untagged(*line);
        if (!s && !first_error) first_error = s.error();
      }
      return false;
    }
    if (line->tag != tag) return false;  // not ours: passed over
    std::string word = upper(line->word);
    StatusText st = imap::read_status_text(line->rest);
    if (tagged) {
      tagged->word = word;
      tagged->code = std::string(st.code);
    }
    if (word == "OK") {
      if (st.code.size() > 11 && upper(st.code.substr(0, 11)) == "CAPABILITY ")
        caps = imap::read_capabilities(st.code.substr(11));
      if (first_error)
        result = err(*first_error);
      else
        result = {};
    } else if (word == "NO") {
      result = err("No Response: " + server_text(st));
    } else if (word == "BAD") {
      result = err("Bad Response: " + server_text(st));
    } else if (word == "BYE") {
      result = err("Bye Response: " + server_text(st));
    } else {
      result = err(unparsable("unknown status " + word.substr(0, 32)));
    }
    return true;
  }

  // Reads responses up to the tagged answer of `tag`.
  Status complete(const std::string& tag, const Untagged& on_untagged, Tagged* tagged = nullptr,
                  std::optional<std::string_view> first = std::nullopt) {
    std::optional<std::string> first_error;
    Status result;
    if (first && handle(*first, tag, on_untagged, first_error, result, tagged)) return result;
    for (;;) {
      auto r = read_response();
      if (!r) return std::move(r).take_error();
      if (handle(*r, tag, on_untagged, first_error, result, tagged)) return result;
    }
  }

  // Sends a command made of protocol text and literals. Each literal waits for the server's "+";
  // a tagged answer instead ends the command with that answer and the literal is not sent.
  Status command(std::span<const Piece> pieces, const Untagged& on_untagged,
                 Tagged* tagged = nullptr) {
    if (!stream) return err("Connection Lost");
    std::string tag = next_tag();
    std::string head = tag + " ";
    std::vector<std::string_view> out;
    std::vector<std::string> markers;
    markers.reserve(pieces.size());
    out.push_back(head);
    for (const auto& p : pieces) {
      if (!p.literal) {
        out.push_back(p.bytes);
        continue;
      }
      markers.push_back("{" + std::to_string(p.bytes.size()) + "}\r\n");
      out.push_back(markers.back());
      auto s = send_joined(out);
      if (!s) return s;
      out.clear();
      // Wait for the continuation request.
      std::optional<std::string> first_error;
      Status result;
      for (;;) {
        auto r = read_response();
        if (!r) return std::move(r).take_error();
        if (!r->empty() && (*r)[0] == '+') break;
        if (handle(*r, tag, on_untagged, first_error, result, tagged)) {
          if (result) return err("Bad Response: command completed before its literal was sent");
          return result;
        }
      }
      out.push_back(p.bytes);
    }
    out.push_back("\r\n");
    auto s = send_joined(out);
    if (!s) return s;
    return complete(tag, on_untagged, tagged);
  }

  // Small pieces go out joined in one write; a large literal is handed over without a copy.
  Status send_joined(const std::vector<std::string_view>& out) {
    size_t total = 0;
    for (auto p : out) total += p.size();
    if (total <= 65536) {
      std::string joined;
      joined.reserve(total);
      for (auto p : out) joined.append(p);
      std::string_view one = joined;
      return write(std::span<const std::string_view>(&one, 1));
    }
    return write(out);
  }

  Status simple(std::string text, const Untagged& on_untagged = {}, Tagged* tagged = nullptr) {
    Piece p{text, false};
    return command(std::span<const Piece>(&p, 1), on_untagged, tagged);
  }

  Result<ImapSelectInfo> select_like(const char* verb, std::string_view mailbox) {
    if (!imap::is_safe_text(mailbox)) return err(kBadInput);
    ImapSelectInfo info;
    auto on_untagged = [&](const ResponseLine& line) -> Status {
      if (line.number && line.is("EXISTS")) {
        info.exists = *line.number;
      } else if (line.number && line.is("RECENT")) {
        info.recent = *line.number;
      } else if (line.is("FLAGS")) {
        auto args = imap::parse_args(line.rest, limits);
        if (!args || args->size() != 1 || (*args)[0].kind != imap::Arg::Kind::List)
          return err(unparsable("malformed FLAGS"));
        info.flags.clear();
        for (const auto& f : (*args)[0].items) info.flags.push_back(f.str());
      } else if (line.is("OK")) {
        auto st = imap::read_status_text(line.rest);
        std::string_view code = st.code;
        size_t sp = code.find(' ');
        std::string name = upper(code.substr(0, sp));
        std::string_view value = sp == std::string_view::npos ? "" : code.substr(sp + 1);
        if (name == "UIDVALIDITY")
          info.uid_validity = imap::parse_u32(value);
        else if (name == "UIDNEXT")
          info.uid_next = imap::parse_u32(value);
        else if (name == "UNSEEN")
          info.unseen = imap::parse_u32(value);
        else if (name == "PERMANENTFLAGS") {
          std::string text = std::string(value) + "\r\n";
          auto args = imap::parse_args(text, limits);
          if (args && args->size() == 1 && (*args)[0].kind == imap::Arg::Kind::List) {
            info.permanent_flags.clear();
            for (const auto& f : (*args)[0].items) info.permanent_flags.push_back(f.str());
          }
        }
      }
      return {};
    };
    Tagged tagged;
    auto s = simple(std::string(verb) + " " + imap::quote(mailbox), on_untagged, &tagged);
    if (!s) return std::move(s).take_error();
    info.read_only = upper(tagged.code) == "READ-ONLY";
    return info;
  }

  Status fetch_each(bool by_uid, std::string_view set, std::string_view items,
                    const ImapFetchCallback& on_fetch) {
    if (!is_sequence_set(set)) return err("Invalid sequence set");
    if (!imap::is_safe_text(items)) return err(kBadInput);
    if (set.empty()) return {};
    bool stopped = false;
    auto on_untagged = [&](const ResponseLine& line) -> Status {
      if (!line.is("FETCH") || !line.number) return {};
      auto view = imap::read_fetch(*line.number, line.rest, limits);
      if (!view) return err(unparsable(view.error()));
      if (stopped) return {};
      auto s = on_fetch(*view);
      if (!s) stopped = true;
      return s;
    };
    std::string text =
        std::string(by_uid ? "UID FETCH " : "FETCH ") + std::string(set) + " " + std::string(items);
    return simple(std::move(text), on_untagged);
  }
};

ImapClient::ImapClient(std::unique_ptr<ImapStream> stream, imap::Limits limits)
    : impl_(std::make_unique<Impl>(std::move(stream), limits)) {}
ImapClient::~ImapClient() = default;
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;

Status ImapClient::login(std::string_view user, std::string_view pass) {
  if (!imap::is_safe_text(user) || !imap::is_safe_text(pass)) return err(kBadInput);
  return impl_->simple("LOGIN " + imap::quote(user) + " " + imap::quote(pass));
}

Status ImapClient::authenticate_xoauth2(std::string_view user, std::string_view token) {
  Impl& m = *impl_;
  if (!m.stream) return err("Connection Lost");
  std::string raw = "user=";
  raw.append(user);
  raw += '\x01';
  raw += "auth=Bearer ";
  raw.append(token);
  raw += "\x01\x01";
  std::string answer = imap::base64_encode(raw) + "\r\n";
  std::string tag = m.next_tag();
  std::string cmd = tag + " AUTHENTICATE XOAUTH2\r\n";
  std::string_view one = cmd;
  auto s = m.write(std::span<const std::string_view>(&one, 1));
  if (!s) return s;
  std::string challenge;
  for (;;) {
    auto r = m.read_response();
    if (!r) return std::move(r).take_error();
    std::string_view line = *r;
    if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') continue;
    bool bare = line == "+\r\n";
    bool with_data = line.size() >= 2 && line[0] == '+' && line[1] == ' ';
    if (!bare && !with_data) return m.complete(tag, {}, nullptr, line);
    if (with_data) {
      if (!imap::is_utf8(line)) return err("Unable to parse data as UTF-8 text");
      if (line.size() < 4 || line.substr(line.size() - 2) != "\r\n")
        return err("Unable to parse authentication response");
      if (!imap::base64_decode(line.substr(2, line.size() - 4), challenge))
        return err("Unable to parse authentication response");
    }
    std::string_view a = answer;
    s = m.write(std::span<const std::string_view>(&a, 1));
    if (!s) return s;
  }
}

Result<std::vector<ImapMailbox>> ImapClient::list(std::string_view reference,
                                                  std::string_view pattern) {
  if (!imap::is_safe_text(reference) || !imap::is_safe_text(pattern)) return err(kBadInput);
  std::vector<ImapMailbox> out;
  auto on_untagged = [&](const ResponseLine& line) -> Status {
    if (!line.is("LIST")) return {};
    auto m = imap::read_list(line.rest, impl_->limits);
    if (!m) return err(unparsable(m.error()));
    out.push_back(std::move(*m));
    return {};
  };
  std::string text = "LIST " + imap::quote(reference) + " " +
                     (is_list_pattern(pattern) ? std::string(pattern) : imap::quote(pattern));
  auto s = impl_->simple(std::move(text), on_untagged);
  if (!s) return std::move(s).take_error();
  return out;
}

Result<ImapMailboxStatus> ImapClient::status(std::string_view mailbox,
                                             std::span<const std::string_view> items) {
  if (!imap::is_safe_text(mailbox)) return err(kBadInput);
  std::string text = "STATUS " + imap::quote(mailbox) + " (";
  for (size_t i = 0; i < items.size(); ++i) {
    if (!is_atom(items[i])) return err(kBadInput);
    if (i) text += ' ';
    text.append(items[i]);
  }
  text += ')';
  std::optional<ImapMailboxStatus> got;
  auto on_untagged = [&](const ResponseLine& line) -> Status {
    if (!line.is("STATUS")) return {};
    auto st = imap::read_status(line.rest, impl_->limits);
    if (!st) return err(unparsable(st.error()));
    if (!got) got = std::move(*st);
    return {};
  };
  auto s = impl_->simple(std::move(text), on_untagged);
  if (!s) return std::move(s).take_error();
  if (!got) {
    ImapMailboxStatus empty;
    empty.mailbox = std::string(mailbox);
    return empty;
  }
  return std::move(*got);
}

Result<ImapSelectInfo> ImapClient::select(std::string_view mailbox) {
  return impl_->select_like("SELECT", mailbox);
}

Result<ImapSelectInfo> ImapClient::examine(std::string_view mailbox) {
  return impl_->select_like("EXAMINE", mailbox);
}

Status ImapClient::fetch_each(std::string_view set, std::string_view items,
                              const ImapFetchCallback& on_fetch) {
  return impl_->fetch_each(false, set, items, on_fetch);
}

Status ImapClient::uid_fetch_each(std::string_view set, std::string_view items,
                                  const ImapFetchCallback& on_fetch) {
  return impl_->fetch_each(true, set, items, on_fetch);
}

Result<std::vector<ImapFetched>> ImapClient::fetch(std::string_view set, std::string_view items) {
  std::vector<ImapFetched> out;
  auto s = fetch_each(set, items, [&](const ImapFetchView& v) -> Status {
    out.push_back(ImapFetched::from(v));
    return {};
  });
  if (!s) return std::move(s).take_error();
  return out;
}

Result<std::vector<ImapFetched>> ImapClient::uid_fetch(std::string_view set,
                                                       std::string_view items) {
  std::vector<ImapFetched> out;
  auto s = uid_fetch_each(set, items, [&](const ImapFetchView& v) -> Status {
    out.push_back(ImapFetched::from(v));
    return {};
  });
  if (!s) return std::move(s).take_error();
  return out;
}

Result<std::vector<uint32_t>> ImapClient::uid_search(std::span<const ImapSearchArg> criteria,
                                                     bool charset_utf8) {
  std::vector<std::string> quoted;
  quoted.reserve(criteria.size());
  std::vector<Piece> pieces;
  pieces.push_back({charset_utf8 ? "UID SEARCH CHARSET UTF-8" : "UID SEARCH", false});
  for (const auto& a : criteria) {
    pieces.push_back({" ", false});
    switch (a.kind) {
      case ImapSearchArg::Kind::Atom:
        if (!is_atom(a.text)) return err(kBadInput);
        pieces.push_back({a.text, false});
        break;
      case ImapSearchArg::Kind::Quoted:
        if (!imap::is_safe_text(a.text)) return err(kBadInput);
        quoted.push_back(imap::quote(a.text));
        pieces.push_back({quoted.back(), false});
        break;
      case ImapSearchArg::Kind::Literal:
        pieces.push_back({a.text, true});
        break;
    }
  }
  std::vector<uint32_t> uids;
  auto on_untagged = [&](const ResponseLine& line) -> Status {
    if (!line.is("SEARCH")) return {};
    auto s = imap::read_search(line.rest, uids);
    if (!s) return err(unparsable(s.error()));
    return {};
  };
  auto s = impl_->command(pieces, on_untagged);
  if (!s) return std::move(s).take_error();
  return uids;
}

Status ImapClient::append(std::string_view mailbox, std::span<const std::string_view> flags,
                          std::optional<std::string_view> internal_date, std::string_view message) {
  if (!imap::is_safe_text(mailbox)) return err(kBadInput);
  std::string head = "APPEND " + imap::quote(mailbox) + " (";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!is_flag(flags[i])) return err(kBadInput);
    if (i) head += ' ';
    head.append(flags[i]);
  }
  head += ')';
  if (internal_date) {
    if (!imap::is_safe_text(*internal_date)) return err(kBadInput);
    head += ' ';
    head += imap::quote(*internal_date);
  }
  head += ' ';
  Piece pieces[] = {{head, false}, {message, true}};
  return impl_->command(pieces, {});
}

Status ImapClient::create(std::string_view mailbox) {
  if (!imap::is_safe_text(mailbox)) return err(kBadInput);
  return impl_->simple("CREATE " + imap::quote(mailbox));
}

Status ImapClient::logout() {
  Impl::Tagged tagged;
  auto s = impl_->simple("LOGOUT", {}, &tagged);
  impl_->close();
  if (!s && tagged.word == "BYE") return {};
  return s;
}

const std::vector<std::string>& ImapClient::capabilities() const { return impl_->caps; }

void ImapClient::close() {
  if (impl_) impl_->close();
}

bool ImapClient::is_open() const { return impl_ && impl_->stream != nullptr; }

}  // namespace qo
