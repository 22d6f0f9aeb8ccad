#include "imap_service/imap_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "records/base64.h"
#include "records/utf8.h"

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

// The messages a FETCH asks for: numbers and ranges "a:b" joined by ','. A range that holds '*'
// (the last message, whichever number that is) counts as every number.
class MessageSet {
 public:
  // nullopt when `set` is not such a list.
  static std::optional<MessageSet> parse(std::string_view set) {
    MessageSet m;
    size_t pos = 0;
    for (;;) {
      size_t comma = std::min(set.find(',', pos), set.size());
      std::string_view range = set.substr(pos, comma - pos);
      size_t colon = range.find(':');
      std::string_view a = range.substr(0, colon);
      std::string_view b = colon == std::string_view::npos ? a : range.substr(colon + 1);
      auto lo = a == "*" ? UINT32_MAX : imap::parse_u32(a);
      auto hi = b == "*" ? UINT32_MAX : imap::parse_u32(b);
      if (!lo || !hi) return std::nullopt;
      if (a == "*" || b == "*") m.all_ = true;
      m.ranges_.emplace_back(std::min(*lo, *hi), std::max(*lo, *hi));
      if (comma == set.size()) break;
      pos = comma + 1;
    }
    // Sorted and merged, so one binary search answers contains().
    std::sort(m.ranges_.begin(), m.ranges_.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : m.ranges_) {
      if (!merged.empty() && r.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    m.ranges_ = std::move(merged);
    return m;
  }

  bool contains(uint32_t n) const {
    if (all_) return true;
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair(n, UINT32_MAX));
    return after != ranges_.begin() && std::prev(after)->second >= n;
  }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
  bool all_ = false;
};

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

  struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
  };

  // What the running fetch command asked for; FETCH responses outside it are dropped.
  struct FetchScope {
    bool by_uid = false;
    const MessageSet* set = nullptr;
  };

  std::unique_ptr<ImapStream> stream;
  std::shared_ptr<ImapInterrupter> interrupter;
  imap::Limits limits;
  imap::ResponseFramer framer;
  // malloc'd so it can grow with realloc: a large block then grows in place, without a second copy.
  std::unique_ptr<char, FreeBuffer> buf;
  size_t cap = 0, beg = 0, end = 0;
  uint32_t tag_counter = 0;
  std::vector<std::string> caps;
  bool preauth = false;
  const FetchScope* fetching = nullptr;

  Impl(std::unique_ptr<ImapStream> s, imap::Limits l)
      : stream(std::move(s)),
        interrupter(stream ? stream->interrupter() : std::make_shared<ImapInterrupter>()),
        limits(l),
        framer(l) {}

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

  bool resize(size_t n) {
    char* fresh = static_cast<char*>(std::realloc(buf.get(), n));
    if (!fresh) return false;
    (void)buf.release();
    buf.reset(fresh);
    cap = n;
    return true;
  }

  // Moves what is left after the last response to the front; a buffer grown large for one big
  // response shrinks back.
  void compact() {
    if (beg == 0) return;
    size_t left = end - beg;
    if (left) std::memmove(buf.get(), buf.get() + beg, left);
    end = left;
    beg = 0;
    if (cap > kShrinkAbove && left < kReadChunk * 8) (void)resize(kReadChunk * 8);
  }

  // Reads more of the response into the buffer; `need` is how many more bytes it still needs
  // at least. The buffer doubles as bytes arrive, never past what the response still needs: an
  // announced literal size is only a claim.
  Status fill(size_t need) {
    size_t want = std::max(need, kReadChunk);
    if (cap - end < kReadChunk) {
      size_t target = std::min(end + want, std::max(cap * 2, end + kReadChunk));
      if (!resize(target)) return fatal(unparsable("not enough memory"));
    }
    auto n = stream->read_some(std::span<char>(buf.get() + end, std::min(cap - end, want)));
    if (!n) return fatal(n.error());
    if (*n == 0) return fatal("Connection Lost");
    end += *n;
    return {};
  }

  // Reads and throws away up to `need` bytes of a literal nobody will read.
  Status discard(size_t need) {
    char scratch[kReadChunk];
    auto n = stream->read_some(std::span<char>(scratch, std::min(need, sizeof scratch)));
    if (!n) return fatal(n.error());
    if (*n == 0) return fatal("Connection Lost");
    framer.skip(*n);
    return {};
  }

  // Whether a response is worth holding, judged by its first line (the line before its first
  // literal): FETCH data outside the running fetch command is not.
  bool wanted(std::string_view first_line) const {
    auto line = imap::classify(first_line);
    if (!line || line->kind != ResponseLine::Kind::Untagged || !line->is("FETCH") || !line->number)
      return true;
    if (!fetching) return false;
    if (!fetching->by_uid) return fetching->set->contains(*line->number);
    auto uid = leading_uid(line->rest);
    return !uid || fetching->set->contains(*uid);
  }

  // The UID of "(UID 12 ..." when it is the first item; servers put it there.
  static std::optional<uint32_t> leading_uid(std::string_view items) {
    if (items.size() < 6 || items[0] != '(' || upper(items.substr(1, 4)) != "UID ")
      return std::nullopt;
    items.remove_prefix(5);
    size_t digits = 0;
    while (digits < items.size() && items[digits] >= '0' && items[digits] <= '9') ++digits;
    if (digits == items.size() || (items[digits] != ' ' && items[digits] != ')'))
      return std::nullopt;
    return imap::parse_u32(items.substr(0, digits));
  }

  // Reads one whole response (line, literals and the lines after them) into the buffer, passing
  // over responses nobody asked for. The view stays valid until the next call.
  Result<std::string_view> read_response() {
    for (;;) {
      auto r = read_one();
      if (!r) return std::move(r).take_error();
      if (*r) return **r;
    }
  }

  // One response; nullopt when it was dropped unread.
  Result<std::optional<std::string_view>> read_one() {
    if (!stream) return err("Connection Lost");
    compact();
    framer.reset();
    bool judged = false, dropping = false;
    for (;;) {
      auto step = framer.next(std::string_view(buf.get(), end));
      Status s;
      switch (step.need) {
        case imap::ResponseFramer::Need::Done:
          beg = framer.size();
          if (dropping) return std::optional<std::string_view>();
          return std::optional(std::string_view(buf.get(), framer.size()));
        case imap::ResponseFramer::Need::Error:
          return fatal(unparsable(framer.error())).take_error();
        case imap::ResponseFramer::Need::Line:
          s = fill(0);
          break;
        case imap::ResponseFramer::Need::Bytes:
          if (!judged) {
            judged = true;
            const char* lf = static_cast<const char*>(std::memchr(buf.get(), '\n', end));
            dropping = lf && !wanted(std::string_view(buf.get(), lf - buf.get() + 1));
          }
          s = dropping ? discard(step.bytes) : fill(step.bytes);
          break;
      }
      if (!s) return std::move(s).take_error();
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
    if (line->kind == ResponseLine::Kind::Continuation) {
      // Nothing waits for one here; a server that keeps asking would keep us reading forever.
      result = fatal(unparsable("unexpected continuation request"));
      return true;
    }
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

  Status read_greeting() {
    auto r = read_response();
    if (!r) return std::move(r).take_error();
    auto line = imap::classify(*r);
    if (!line) return fatal(unparsable(line.error()));
    if (line->kind == ResponseLine::Kind::Untagged) {
      if (line->is("OK") || line->is("PREAUTH")) {
        note_capabilities(*line);
        preauth = line->is("PREAUTH");
        return {};
      }
      if (line->is("BYE"))
        return fatal("Server refused the connection: " +
                     server_text(imap::read_status_text(line->rest)));
    }
    return fatal(unparsable("unexpected greeting"));
  }

  bool announced(std::string_view capability) const {
    for (const auto& c : caps)
      if (upper(c) == capability) return true;
    return false;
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
    std::optional<MessageSet> wanted_set;
    if (!set.empty() && !(wanted_set = MessageSet::parse(set))) return err("Invalid sequence set");
    if (!imap::is_safe_text(items)) return err(kBadInput);
    if (set.empty()) return {};
    bool stopped = false;
    auto on_untagged = [&](const ResponseLine& line) -> Status {
      if (!line.is("FETCH") || !line.number) return {};
      if (!by_uid && !wanted_set->contains(*line.number)) return {};
      auto view = imap::read_fetch(*line.number, line.rest, limits);
      if (!view) return err(unparsable(view.error()));
      if (by_uid && (!view->uid || !wanted_set->contains(*view->uid))) return {};
      if (stopped) return {};
      auto s = on_fetch(*view);
      if (!s) stopped = true;
      return s;
    };
    std::string text =
        std::string(by_uid ? "UID FETCH " : "FETCH ") + std::string(set) + " " + std::string(items);
    FetchScope scope{by_uid, &*wanted_set};
    fetching = &scope;
    auto s = simple(std::move(text), on_untagged);
    fetching = nullptr;
    return s;
  }
};

ImapClient::ImapClient(std::unique_ptr<ImapStream> stream, imap::Limits limits)
    : impl_(std::make_unique<Impl>(std::move(stream), limits)) {}
ImapClient::~ImapClient() = default;

Status ImapClient::read_greeting() { return impl_->read_greeting(); }

bool ImapClient::preauthenticated() const { return impl_ && impl_->preauth; }

std::shared_ptr<ImapInterrupter> ImapClient::interrupter() const {
  // A moved-from client has no connection: a fresh interrupter that reaches nothing.
  return impl_ ? impl_->interrupter : std::make_shared<ImapInterrupter>();
}
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;

Status ImapClient::login(std::string_view user, std::string_view pass) {
  if (!imap::is_safe_text(user) || !imap::is_safe_text(pass)) return err(kBadInput);
  if (impl_->announced("LOGINDISABLED")) return err(kLoginDisabledText);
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
  std::string answer = base64::encode(raw) + "\r\n";
  std::string tag = m.next_tag();
  std::string cmd = tag + " AUTHENTICATE XOAUTH2\r\n";
  std::string_view one = cmd;
  auto s = m.write(std::span<const std::string_view>(&one, 1));
  if (!s) return s;
  // The first request gets the token; the second is the error challenge, answered with the
  // empty response that lets the server send its tagged NO. The token is never sent again.
  const std::string_view answers[] = {answer, "\r\n"};
  size_t requests = 0;
  for (;;) {
    auto r = m.read_response();
    if (!r) return std::move(r).take_error();
    std::string_view line = *r;
    if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') continue;
    bool bare = line == "+\r\n";
    bool with_data = line.size() >= 2 && line[0] == '+' && line[1] == ' ';
    if (!bare && !with_data) return m.complete(tag, {}, nullptr, line);
    if (with_data) {
      if (!utf8::is_valid(line)) return err("Unable to parse data as UTF-8 text");
      if (line.size() < 4 || line.substr(line.size() - 2) != "\r\n")
        return err("Unable to parse authentication response");
      if (!base64::decode(line.substr(2, line.size() - 4)))
        return err("Unable to parse authentication response");
    }
    if (requests == std::size(answers))
      return m.fatal(unparsable("unexpected continuation request"));
    s = m.write(std::span<const std::string_view>(&answers[requests++], 1));
    if (!s) return s;
  }
}

Result<std::vector<ImapMailbox>> ImapClient::list(std::string_view reference,
                                                  std::string_view pattern) {
  if (!imap::is_safe_text(reference) || !imap::is_safe_text(pattern)) return err(kBadInput);
  std::vector<ImapMailbox> out;
  const size_t max = impl_->limits.max_folders;
  auto on_untagged = [&](const ResponseLine& line) -> Status {
    if (!line.is("LIST")) return {};
    if (out.size() >= max) return err("Too many folders: more than " + std::to_string(max));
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
  const size_t max = impl_->limits.max_search_results;
  auto on_untagged = [&](const ResponseLine& line) -> Status {
    if (!line.is("SEARCH")) return {};
    auto s = imap::read_search(line.rest, uids, max);
    if (s) return {};
    if (s.error() == imap::kTooManyNumbers)
      return err("Too many search results: more than " + std::to_string(max));
    return err(unparsable(s.error()));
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
