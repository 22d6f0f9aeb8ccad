#include "imap_service/imap_client.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "imap_service/imap_message_set.h"
#include "imap_service/imap_response_reader.h"
#include "records/ascii.h"
#include "records/base64.h"
#include "records/utf8.h"

namespace qo {

using imap::MessageSet;
using imap::ResponseLine;
using imap::StatusText;
using imap::unparsable;

namespace {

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

bool is_list_pattern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_atom_char(c) && c != '%') return false;
  return true;
}

std::string server_text(const StatusText& st) {
  if (st.text.empty()) return "no explanation given";
  return std::string(st.text);
}

// One part of a command on the wire: protocol text, or a literal's bytes.
struct Piece {
  std::string_view bytes;
  bool literal = false;
};

// A UID SEARCH command on the wire; `quoted` holds the quoted strings the pieces point into.
Result<std::vector<Piece>> search_pieces(std::span<const ImapSearchArg> criteria, bool charset_utf8,
                                         std::vector<std::string>& quoted) {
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
  return pieces;
}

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

  // One command in the queue: its tag and what to do with the data routed to it.
  struct Pending {
    uint32_t id = 0;
    std::string tag;
    Untagged on_untagged;  // untagged data other than FETCH and STATUS
    // Fetch commands: the set asked for and where its responses go.
    std::optional<MessageSet> fetch_set;
    bool by_uid = false;
    bool fetch_stopped = false;
    ImapFetchCallback on_fetch;
    // The kinds of data (data_kinds) already received of each message (by sequence number, or
    // by UID for UID FETCH): a response that brings no kind not received yet is a repeat and is
    // dropped, so a command holds each item of a message at most once.
    std::unordered_map<uint32_t, uint8_t> received;
    // Status commands: the mailbox asked for (any mailbox when `any_status`).
    std::optional<std::string> status_mailbox;
    bool any_status = false;
    ImapStatusCallback on_status;
    bool login = false;   // LOGIN / AUTHENTICATE: capabilities announced before it are stale
    bool append = false;  // a single APPEND: its literal is not sent after an earlier one failed
    size_t literal_bytes = 0;                      // what its literals sent
    size_t fetched_bytes = 0;                      // the FETCH responses routed to it so far
    std::function<void(const Tagged&)> on_answer;  // sees the tagged answer
    std::optional<std::string> first_error;
    bool answered = false;
    Status result;
    Tagged tagged;
  };

  std::unique_ptr<ImapStream> stream;
  std::shared_ptr<ImapInterrupter> interrupter;
  StopHookRegistration kept_hook;  // see keep()
  imap::Limits limits;
  ImapWindow window;
  imap::ResponseReader reader;
  uint32_t tag_counter = 0;
  std::vector<std::string> caps;
  bool caps_current = false;  // announced after the last login command was sent
  bool preauth = false;
  bool logging_out = false;  // LOGOUT was sent: an untagged BYE is its expected first answer
  std::deque<std::unique_ptr<Pending>> queue;  // oldest first
  Pending* awaiting_plus = nullptr;            // the command whose literal waits for "+"
  bool plus_seen = false;
  // The open MULTIAPPEND batch: its mailbox and, once the first message went out, its command.
  std::optional<std::string> batch_mailbox;
  Pending* batch = nullptr;
  // Answers handed over by defer(), in sending order.
  std::deque<std::pair<ImapTicket, ImapAnswerFn>> deferred;

  Impl(std::unique_ptr<ImapStream> s, imap::Limits l, ImapWindow w)
      : stream(std::move(s)),
        interrupter(stream ? stream->interrupter() : std::make_shared<ImapInterrupter>()),
        limits(l),
        window(w),
        reader(l) {}

  void close() {
    if (stream) {
      stream->close();
      stream.reset();
    }
  }

  // Closes the connection; every command in flight ends with `text`.
  Status fatal(std::string text) {
    close();
    for (auto& p : queue) {
      if (p->answered) continue;
      p->answered = true;
      p->result = err(text);
    }
    batch_mailbox.reset();
    batch = nullptr;
    return err(std::move(text));
  }

  // The oldest fetch command in flight that asked for message `n` (a sequence number, or a UID
  // for UID FETCH); `uid` unknown matches any UID FETCH.
  Pending* fetch_command(bool by_uid, std::optional<uint32_t> n) {
    for (auto& p : queue) {
      if (p->answered || !p->fetch_set || p->by_uid != by_uid) continue;
      if (!n || p->fetch_set->contains(*n)) return p.get();
    }
    return nullptr;
  }

  // The kinds of message data a FETCH response holds, one bit each; flags alone are none (a
  // server reports flag changes unasked, before or after the data, and a server may split one
  // message's items over several responses).
  static uint8_t data_kinds(const ImapFetchView& v) {
    return static_cast<uint8_t>((v.rfc822 ? 1 : 0) | (v.header ? 2 : 0) |
                                (v.bodystructure ? 4 : 0) | (v.size ? 8 : 0) |
                                (v.internal_date ? 16 : 0) | (v.sections.empty() ? 0 : 32));
  }

  // Whether a response is worth holding, judged by its first line (the line before its first
  // literal): FETCH data no fetch command in flight asked for is not.
  bool wanted(std::string_view first_line) {
    auto line = imap::classify(first_line);
    if (!line || line->kind != ResponseLine::Kind::Untagged || !line->is("FETCH") || !line->number)
      return true;
    if (fetch_command(false, *line->number)) return true;
    return fetch_command(true, leading_uid(line->rest)) != nullptr;
  }

  // The UID of "(UID 12 ..." when it is the first item; servers put it there.
  static std::optional<uint32_t> leading_uid(std::string_view items) {
    if (items.size() < 6 || items[0] != '(' || ascii::upper(items.substr(1, 4)) != "UID ")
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

  // One response; nullopt when it was dropped unread. Any failure to read one closes the
  // connection.
  Result<std::optional<std::string_view>> read_one() {
    if (!stream) return err("Connection Lost");
    auto r = reader.read_one(*stream, [this](std::string_view line) { return wanted(line); });
    if (!r) return fatal(r.error()).take_error();
    return r;
  }

  Status write(std::span<const std::string_view> pieces) {
    if (!stream) return err("Connection Lost");
    auto s = stream->write_all(pieces);
    if (!s) return fatal(s.error());
    return {};
  }

  std::string next_tag() { return "a" + std::to_string(++tag_counter); }

  void set_caps(std::string_view text) {
    caps = imap::read_capabilities(text);
    caps_current = true;
  }

  void note_capabilities(const ResponseLine& line) {
    if (line.is("CAPABILITY")) {
      set_caps(line.rest);
      return;
    }
    if (line.is("OK") || line.is("PREAUTH")) {
      auto st = imap::read_status_text(line.rest);
      if (st.code.size() > 11 && ascii::upper(st.code.substr(0, 11)) == "CAPABILITY ")
        set_caps(st.code.substr(11));
    }
  }

  Pending* find(std::string_view tag) {
    for (auto& p : queue)
      if (p->tag == tag) return p.get();
    return nullptr;
  }

  // The command that takes untagged data other than FETCH and STATUS: the oldest in flight that
  // reads any.
  Pending* untagged_reader() {
    for (auto& p : queue)
      if (!p->answered && p->on_untagged) return p.get();
    return nullptr;
  }

  static void keep_error(Pending& p, const Status& s) {
    if (!s && !p.first_error) p.first_error = s.error();
  }

  // `size`: the whole response's, counted against the window for the command that takes it.
  void route_fetch(const ResponseLine& line, size_t size) {
    Pending* by_seq = fetch_command(false, *line.number);
    Pending* any_uid = fetch_command(true, std::nullopt);
    if (!by_seq && !any_uid) return;
    auto view = imap::read_fetch(*line.number, line.rest, limits);
    if (!view) {
      keep_error(by_seq ? *by_seq : *any_uid, err(unparsable(view.error())));
      return;
    }
    Pending* p = by_seq;
    if (!p && view->uid) p = fetch_command(true, *view->uid);
    if (!p || p->fetch_stopped) return;
    p->fetched_bytes += size;
    if (const uint8_t kinds = data_kinds(*view); kinds != 0) {
      uint8_t& had = p->received[p->by_uid ? *view->uid : view->seq];
      if ((kinds & ~had) == 0) return;  // a repeat
      had |= kinds;
    }
    auto s = p->on_fetch(*view);
    if (!s) p->fetch_stopped = true;
    keep_error(*p, s);
  }

  void route_status(const ResponseLine& line) {
    Pending* named = nullptr;
    Pending* first = nullptr;
    auto st = imap::read_status(line.rest, limits);
    for (auto& p : queue) {
      if (p->answered || (!p->status_mailbox && !p->any_status)) continue;
      if (!first) first = p.get();
      if (!named && st && (p->any_status || *p->status_mailbox == st->mailbox)) named = p.get();
    }
    Pending* p = named ? named : first;
    if (!p) {
      if (Pending* r = untagged_reader()) keep_error(*r, r->on_untagged(line));
      return;
    }
    if (!st) return keep_error(*p, err(unparsable(st.error())));
    keep_error(*p, p->on_status(*st));
  }

  void answer(Pending& p, const ResponseLine& line) {
    std::string word = ascii::upper(line.word);
    StatusText st = imap::read_status_text(line.rest);
    p.answered = true;
    p.tagged.word = word;
    p.tagged.code = std::string(st.code);
    if (word == "OK") {
      if (st.code.size() > 11 && ascii::upper(st.code.substr(0, 11)) == "CAPABILITY ")
        set_caps(st.code.substr(11));
      if (p.first_error)
        p.result = err(*p.first_error);
      else
        p.result = {};
    } else if (word == "NO") {
      p.result = err("No Response: " + server_text(st));
    } else if (word == "BAD") {
      p.result = err("Bad Response: " + server_text(st));
    } else if (word == "BYE") {
      p.result = err("Bye Response: " + server_text(st));
    } else {
      p.result = err(unparsable("unknown status " + word.substr(0, 32)));
    }
    if (&p == batch) {
      batch = nullptr;
      batch_mailbox.reset();
    }
    if (p.on_answer) p.on_answer(p.tagged);
  }

  // Routes one response to the command it belongs to. An error only when the response ends the
  // connection (then every command in flight has failed with it).
  Status dispatch(std::string_view response) {
    auto line = imap::classify(response);
    // Without a readable tag the answer to our commands cannot be told apart: give up.
    if (!line) return fatal(unparsable(line.error()));
    switch (line->kind) {
      case ResponseLine::Kind::Continuation:
        // Only a literal waits for one; a server that keeps asking would keep us reading forever.
        if (!awaiting_plus || plus_seen)
          return fatal(unparsable("unexpected continuation request"));
        plus_seen = true;
        return {};
      case ResponseLine::Kind::Untagged:
        // The server is about to close the connection: its reason is the answer to every command
        // in flight. Only LOGOUT waits on past it, for its tagged answer.
        if (line->is("BYE") && !logging_out)
          return fatal("Bye Response: " + server_text(imap::read_status_text(line->rest)));
        note_capabilities(*line);
        if (line->is("FETCH") && line->number)
          route_fetch(*line, response.size());
        else if (line->is("STATUS"))
          route_status(*line);
        else if (Pending* r = untagged_reader())
          keep_error(*r, r->on_untagged(*line));
        return {};
      case ResponseLine::Kind::Tagged:
        if (Pending* p = find(line->tag); p && !p->answered) answer(*p, *line);
        return {};  // not ours: passed over
    }
    return {};
  }

  // Reads and routes responses until `done()` holds.
  template <class Done>
  Status pump(const Done& done) {
    while (!done()) {
      auto r = read_response();
      if (!r) return std::move(r).take_error();
      if (Status s = dispatch(*r); !s) return s;
    }
    return {};
  }

  Pending& enqueue(Pending p, std::string tag) {
    p.id = tag_counter;
    p.tag = std::move(tag);
    queue.push_back(std::make_unique<Pending>(std::move(p)));
    return *queue.back();
  }

  void erase_id(uint32_t id) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if ((*it)->id == id) {
        queue.erase(it);
        return;
      }
    }
  }

  void erase(const Pending* p) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->get() == p) {
        queue.erase(it);
        return;
      }
    }
  }

  // Waits for the answer of `p`, takes it out of the queue and returns it.
  Status finish(Pending& p, Tagged* tagged = nullptr) {
    Status s = pump([&] { return p.answered; });
    if (p.answered) s = p.result;
    if (tagged) *tagged = p.tagged;
    erase(&p);
    return s;
  }

  Status wait(uint32_t id) {
    if (id == 0) return {};
    for (auto& p : queue)
      if (p->id == id) return finish(*p);
    return err("Bad Response: no such command in flight");
  }

  Status wait_all() {
    std::optional<std::string> first;
    while (!queue.empty()) {
      Status s = finish(*queue.front());
      if (!s && !first) first = s.error();
    }
    if (first) return err(*first);
    return {};
  }

  // Whether an APPEND sent before `p` (itself an APPEND) was answered with anything but OK.
  bool earlier_append_failed(const Pending& p) const {
    if (!p.append) return false;
    for (const auto& q : queue) {
      if (q.get() == &p) break;
      if (q->append && q->answered && !q->result) return true;
    }
    return false;
  }

  // Sends the pieces from `out` on, after waiting for "+" for `p`'s literal. A tagged answer
  // instead ends `p` with that answer (a tagged OK: "command completed before its literal was
  // sent").
  Status await_continuation(Pending& p) {
    awaiting_plus = &p;
    plus_seen = false;
    Status s = pump([&] { return plus_seen || p.answered || earlier_append_failed(p); });
    awaiting_plus = nullptr;
    if (!s) return s;
    // The server waits for a literal that must not come: only closing the connection ends that.
    if (!p.answered && earlier_append_failed(p)) return fatal(kEarlierAppendFailed);
    if (p.answered && !plus_seen) {
      if (p.result) return err("Bad Response: command completed before its literal was sent");
      return p.result;
    }
    return {};
  }

  // Writes `pieces` of command `p` (its tag already first). Synchronizing literals wait for "+";
  // with `plus`, literals go out as "{n+}" at once. On a failure the command is out of the queue.
  Status send_pieces(Pending& p, std::span<const Piece> pieces, bool plus, bool final_crlf) {
    std::vector<std::string_view> out;
    std::vector<std::string> markers;
    markers.reserve(pieces.size());
    for (const auto& piece : pieces) {
      if (!piece.literal) {
        out.push_back(piece.bytes);
        continue;
      }
      markers.push_back("{" + std::to_string(piece.bytes.size()) + (plus ? "+}\r\n" : "}\r\n"));
      out.push_back(markers.back());
      if (!plus) {
        if (Status s = send_joined(out); !s) return drop(p, s);
        out.clear();
        if (Status s = await_continuation(p); !s) return drop(p, s);
      }
      out.push_back(piece.bytes);
    }
    if (final_crlf) out.push_back("\r\n");
    if (Status s = send_joined(out); !s) return drop(p, s);
    return {};
  }

  Status drop(Pending& p, Status s) {
    if (&p == batch) {
      batch = nullptr;
      batch_mailbox.reset();
    }
    erase(&p);
    return s;
  }

  // Commands waiting for their answers, and the bytes of the literals they sent.
  std::pair<size_t, size_t> unanswered() const {
    size_t n = 0, bytes = 0;
    for (const auto& p : queue) {
      if (p->answered) continue;
      ++n;
      bytes += p->literal_bytes;
    }
    return {n, bytes};
  }

  // The pipeline window: before a command with `literal_bytes` of literals goes out, answers are
  // read (and routed) until fewer than window.commands commands wait for theirs and their
  // literals and its own fit window.bytes (or none waits), so the server never waits on us to
  // read while we wait on it to read.
  Status make_room(size_t literal_bytes) {
    return pump([&] {
      auto [n, bytes] = unanswered();
      return n < window.commands && (n == 0 || bytes + literal_bytes <= window.bytes);
    });
  }

  bool window_full() const {
    if (queue.size() >= window.commands) return true;
    size_t bytes = 0;
    for (const auto& p : queue) bytes += p->literal_bytes + p->fetched_bytes;
    return bytes >= window.bytes;
  }

  // Puts a command in the queue and sends it.
  Result<Pending*> start(std::span<const Piece> pieces, Pending p, bool plus = false,
                         bool final_crlf = true) {
    if (!stream) return err("Connection Lost");
    if (batch_mailbox) return err("Bad Response: a MULTIAPPEND command is still being sent");
    size_t literal_bytes = 0;
    for (const auto& piece : pieces) literal_bytes += piece.literal ? piece.bytes.size() : 0;
    if (Status s = make_room(literal_bytes); !s) return std::move(s).take_error();
    std::string tag = next_tag();
    if (p.login) caps_current = false;
    std::string head = tag + " ";
    p.literal_bytes = literal_bytes;
    Pending& q = enqueue(std::move(p), std::move(tag));
    std::vector<Piece> all;
    all.reserve(pieces.size() + 1);
    all.push_back({head, false});
    all.insert(all.end(), pieces.begin(), pieces.end());
    if (Status s = send_pieces(q, all, plus, final_crlf); !s) return std::move(s).take_error();
    return &q;
  }

  // Sends a command made of protocol text and literals and waits for its answer. Each literal
  // waits for the server's "+"; a tagged answer instead ends the command with that answer and the
  // literal is not sent.
  Status command(std::span<const Piece> pieces, const Untagged& on_untagged,
                 Tagged* tagged = nullptr, bool login = false) {
    Pending p;
    p.on_untagged = on_untagged ? on_untagged : [](const ResponseLine&) -> Status { return {}; };
    p.login = login;
    auto q = start(pieces, std::move(p));
    if (!q) return std::move(q).take_error();
    return finish(**q, tagged);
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
        if (!preauth) caps_current = false;  // they may change once logged in
        return {};
      }
      if (line->is("BYE"))
        return fatal("Server refused the connection: " +
                     server_text(imap::read_status_text(line->rest)));
    }
    return fatal(unparsable("unexpected greeting"));
  }

  bool announced(std::string_view capability) const {
    std::string want = ascii::upper(capability);
    for (const auto& c : caps)
      if (ascii::upper(c) == want) return true;
    return false;
  }

  Status simple(std::string text, const Untagged& on_untagged = {}, Tagged* tagged = nullptr,
                bool login = false) {
    Piece p{text, false};
    return command(std::span<const Piece>(&p, 1), on_untagged, tagged, login);
  }

  // Fills `info` from the untagged data of SELECT / EXAMINE and the tagged answer's code.
  Pending select_command(ImapSelectInfo& info) {
    Pending p;
    p.on_untagged = [this, &info](const ResponseLine& line) -> Status {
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
        std::string name = ascii::upper(code.substr(0, sp));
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
    p.on_answer = [&info](const Tagged& t) {
      info.read_only = ascii::upper(t.code) == "READ-ONLY";
    };
    return p;
  }

  Result<Pending*> start_select(const char* verb, std::string_view mailbox, ImapSelectInfo& info) {
    if (!imap::is_safe_text(mailbox)) return err(kBadInput);
    std::string text = std::string(verb) + " " + imap::quote(mailbox);
    Piece piece{text, false};
    return start(std::span<const Piece>(&piece, 1), select_command(info));
  }

  Result<ImapSelectInfo> select_like(const char* verb, std::string_view mailbox) {
    ImapSelectInfo info;
    auto q = start_select(verb, mailbox, info);
    if (!q) return std::move(q).take_error();
    if (Status s = finish(**q); !s) return std::move(s).take_error();
    return info;
  }

  // Checks a fetch command and puts it in the queue; nullptr for an empty set (nothing sent).
  Result<Pending*> start_fetch(bool by_uid, std::string_view set, std::string_view items,
                               ImapFetchCallback on_fetch) {
    std::optional<MessageSet> wanted_set;
    if (!set.empty() && !(wanted_set = MessageSet::parse(set))) return err("Invalid sequence set");
    if (!imap::is_safe_text(items)) return err(kBadInput);
    if (set.empty()) return static_cast<Pending*>(nullptr);
    Pending p;
    p.fetch_set = std::move(wanted_set);
    p.by_uid = by_uid;
    p.on_fetch = std::move(on_fetch);
    std::string text =
        std::string(by_uid ? "UID FETCH " : "FETCH ") + std::string(set) + " " + std::string(items);
    Piece piece{text, false};
    return start(std::span<const Piece>(&piece, 1), std::move(p));
  }

  Status fetch_each(bool by_uid, std::string_view set, std::string_view items,
                    const ImapFetchCallback& on_fetch) {
    auto p = start_fetch(by_uid, set, items, on_fetch);
    if (!p) return std::move(p).take_error();
    if (!*p) return {};
    return finish(**p);
  }

  // "STATUS "mailbox" (items)", or the input error.
  static Result<std::string> status_text(std::string_view mailbox,
                                         std::span<const std::string_view> items) {
    if (!imap::is_safe_text(mailbox)) return err(kBadInput);
    std::string text = "STATUS " + imap::quote(mailbox) + " (";
    for (size_t i = 0; i < items.size(); ++i) {
      if (!is_atom(items[i])) return err(kBadInput);
      if (i) text += ' ';
      text.append(items[i]);
    }
    text += ')';
    return text;
  }

  Result<Pending*> start_status(std::string_view mailbox, std::span<const std::string_view> items,
                                ImapStatusCallback on_status) {
    auto text = status_text(mailbox, items);
    if (!text) return std::move(text).take_error();
    Pending p;
    p.status_mailbox = std::string(mailbox);
    p.on_status = std::move(on_status);
    Piece piece{*text, false};
    return start(std::span<const Piece>(&piece, 1), std::move(p));
  }

  // "APPEND "mailbox"" and " (flags) ["date"] " of one message, or the input error.
  static Result<std::string> append_args(std::span<const std::string_view> flags,
                                         std::optional<std::string_view> internal_date) {
    std::string out = " (";
    for (size_t i = 0; i < flags.size(); ++i) {
      if (!is_flag(flags[i])) return err(kBadInput);
      if (i) out += ' ';
      out.append(flags[i]);
    }
    out += ')';
    if (internal_date) {
      if (!imap::is_safe_text(*internal_date)) return err(kBadInput);
      out += ' ';
      out += imap::quote(*internal_date);
    }
    out += ' ';
    return out;
  }

  Result<Pending*> start_append(std::string_view mailbox, std::span<const std::string_view> flags,
                                std::optional<std::string_view> internal_date,
                                std::string_view message, bool plus) {
    if (!imap::is_safe_text(mailbox)) return err(kBadInput);
    auto args = append_args(flags, internal_date);
    if (!args) return std::move(args).take_error();
    std::string head = "APPEND " + imap::quote(mailbox) + *args;
    Piece pieces[] = {{head, false}, {message, true}};
    Pending p;
    p.append = true;
    return start(pieces, std::move(p), plus);
  }

  Status multiappend_begin(std::string_view mailbox) {
    if (!stream) return err("Connection Lost");
    if (batch_mailbox) return err("Bad Response: a MULTIAPPEND command is still being sent");
    if (!imap::is_safe_text(mailbox)) return err(kBadInput);
    if (!announced("MULTIAPPEND"))
      return err("Bad Response: the server does not support MULTIAPPEND");
    batch_mailbox = std::string(mailbox);
    batch = nullptr;
    return {};
  }

  Status multiappend_add(std::span<const std::string_view> flags,
                         std::optional<std::string_view> internal_date, std::string_view message) {
    if (!batch_mailbox) return err(kNoBatch);
    auto args = append_args(flags, internal_date);
    if (!args) return close_batch(std::move(args).take_error());
    if (!stream) return close_batch(err("Connection Lost"));
    const bool plus = announced("LITERAL+");
    if (batch) {
      Piece pieces[] = {{*args, false}, {message, true}};
      batch->literal_bytes += message.size();
      // The rest of a command already under way; send_pieces removes the command on a failure.
      return send_pieces(*batch, pieces, plus, false);
    }
    std::string head = "APPEND " + imap::quote(*batch_mailbox) + *args;
    Piece pieces[] = {{head, false}, {message, true}};
    std::string mailbox = std::move(*batch_mailbox);
    batch_mailbox.reset();  // start() refuses commands while a batch is open
    auto q = start(pieces, Pending{}, plus, false);
    if (!q) return std::move(q).take_error();
    batch_mailbox = std::move(mailbox);
    batch = *q;
    return {};
  }

  Status close_batch(Status s) {  // ends the open batch with `s`
    if (batch) return drop(*batch, std::move(s));
    batch_mailbox.reset();
    return s;
  }

  Result<ImapTicket> multiappend_end() {
    if (!batch_mailbox || !batch) {
      batch_mailbox.reset();
      return err(kNoBatch);
    }
    Pending* p = batch;
    batch = nullptr;
    batch_mailbox.reset();
    std::string_view crlf = "\r\n";
    if (Status s = write(std::span<const std::string_view>(&crlf, 1)); !s) {
      erase(p);
      return std::move(s).take_error();
    }
    return ImapTicket{p->id};
  }

  // UID SEARCH: the UIDs of its SEARCH responses go to `uids`.
  Result<Pending*> start_uid_search(std::span<const ImapSearchArg> criteria, bool charset_utf8,
                                    std::vector<uint32_t>& uids) {
    std::vector<std::string> quoted;
    auto pieces = search_pieces(criteria, charset_utf8, quoted);
    if (!pieces) return std::move(pieces).take_error();
    const size_t max = limits.max_search_results;
    Pending p;
    p.on_untagged = [&uids, max](const ResponseLine& line) -> Status {
      if (!line.is("SEARCH")) return {};
      auto s = imap::read_search(line.rest, uids, max);
      if (s) return {};
      if (s.error() == imap::kTooManyNumbers)
        return err("Too many search results: more than " + std::to_string(max));
      return err(unparsable(s.error()));
    };
    return start(*pieces, std::move(p));
  }

  static constexpr char kNoBatch[] = "Bad Response: no MULTIAPPEND command open";
  static constexpr char kEarlierAppendFailed[] = "Bad Response: an earlier APPEND was refused";
};

ImapClient::ImapClient(std::unique_ptr<ImapStream> stream, imap::Limits limits, ImapWindow window)
    : impl_(std::make_unique<Impl>(std::move(stream), limits, window)) {}
ImapClient::~ImapClient() = default;

Status ImapClient::read_greeting() { return impl_->read_greeting(); }

bool ImapClient::preauthenticated() const { return impl_ && impl_->preauth; }

std::shared_ptr<ImapInterrupter> ImapClient::interrupter() const {
  // A moved-from client has no connection: a fresh interrupter that reaches nothing.
  return impl_ ? impl_->interrupter : std::make_shared<ImapInterrupter>();
}
void ImapClient::keep(StopHookRegistration registration) {
  if (impl_) impl_->kept_hook = std::move(registration);
}

ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;

Status ImapClient::login(std::string_view user, std::string_view pass) {
  if (!imap::is_safe_text(user) || !imap::is_safe_text(pass)) return err(kBadInput);
  if (impl_->announced("LOGINDISABLED")) return err(kLoginDisabledText);
  return impl_->simple("LOGIN " + imap::quote(user) + " " + imap::quote(pass), {}, nullptr,
                       /*login=*/true);
}

Status ImapClient::authenticate_xoauth2(std::string_view user, std::string_view token) {
  Impl& m = *impl_;
  if (!m.stream) return err("Connection Lost");
  if (m.batch_mailbox) return err("Bad Response: a MULTIAPPEND command is still being sent");
  std::string raw = "user=";
  raw.append(user);
  raw += '\x01';
  raw += "auth=Bearer ";
  raw.append(token);
  raw += "\x01\x01";
  std::string answer = base64::encode(raw) + "\r\n";
  std::string tag = m.next_tag();
  std::string cmd = tag + " AUTHENTICATE XOAUTH2\r\n";
  Impl::Pending& p = m.enqueue(Impl::Pending{}, tag);
  m.caps_current = false;
  const uint32_t id = p.id;
  auto exchange = [&]() -> Status {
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
      if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') {
        auto untagged = imap::classify(line);
        if (untagged && untagged->is("BYE"))
          return m.fatal("Bye Response: " + server_text(imap::read_status_text(untagged->rest)));
        continue;
      }
      bool bare = line == "+\r\n";
      bool with_data = line.size() >= 2 && line[0] == '+' && line[1] == ' ';
      if (!bare && !with_data) {
        if (Status d = m.dispatch(line); !d) return d;
        return m.finish(p);
      }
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
  };
  Status s = exchange();
  m.erase_id(id);
  return s;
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
  std::optional<ImapMailboxStatus> got;
  auto q = impl_->start_status(mailbox, items, [&](const ImapMailboxStatus& st) -> Status {
    if (!got) got = st;
    return {};
  });
  if (!q) return std::move(q).take_error();
  auto s = impl_->finish(**q);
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

namespace {

// Collects FETCH responses one row per message (by sequence number, or by UID), so the rows never
// outnumber the messages asked for: a later response for a message that has a row adds the items
// that row lacks (a flag update before the data, say).
class FetchedRows {
 public:
  explicit FetchedRows(bool by_uid) : by_uid_(by_uid) {}

  Status add(const ImapFetchView& v) {
    const uint32_t key = by_uid_ ? v.uid.value_or(0) : v.seq;
    auto [it, fresh] = index_.try_emplace(key, rows_.size());
    if (fresh) {
      rows_.push_back(ImapFetched::from(v));
      return {};
    }
    merge(rows_[it->second], ImapFetched::from(v));
    return {};
  }
  std::vector<ImapFetched> take() { return std::move(rows_); }

 private:
  template <class T>
  static void fill(std::optional<T>& have, std::optional<T>& more) {
    if (!have && more) have = std::move(more);
  }
  static void merge(ImapFetched& row, ImapFetched more) {
    fill(row.uid, more.uid);
    fill(row.size, more.size);
    fill(row.rfc822, more.rfc822);
    fill(row.header, more.header);
    fill(row.bodystructure, more.bodystructure);
    fill(row.flags, more.flags);
    fill(row.internal_date, more.internal_date);
    if (row.sections.empty()) row.sections = std::move(more.sections);
  }

  bool by_uid_;
  std::vector<ImapFetched> rows_;
  std::unordered_map<uint32_t, size_t> index_;
};

}  // namespace

Result<std::vector<ImapFetched>> ImapClient::fetch(std::string_view set, std::string_view items) {
  FetchedRows rows(false);
  auto s = fetch_each(set, items, [&](const ImapFetchView& v) { return rows.add(v); });
  if (!s) return std::move(s).take_error();
  return rows.take();
}

Result<std::vector<ImapFetched>> ImapClient::uid_fetch(std::string_view set,
                                                       std::string_view items) {
  FetchedRows rows(true);
  auto s = uid_fetch_each(set, items, [&](const ImapFetchView& v) { return rows.add(v); });
  if (!s) return std::move(s).take_error();
  return rows.take();
}

Result<std::vector<uint32_t>> ImapClient::uid_search(std::span<const ImapSearchArg> criteria,
                                                     bool charset_utf8) {
  std::vector<uint32_t> uids;
  auto q = impl_->start_uid_search(criteria, charset_utf8, uids);
  if (!q) return std::move(q).take_error();
  if (Status s = impl_->finish(**q); !s) return std::move(s).take_error();
  return uids;
}

Result<ImapTicket> ImapClient::send_uid_search(std::span<const ImapSearchArg> criteria,
                                               bool charset_utf8, std::vector<uint32_t>& uids) {
  auto q = impl_->start_uid_search(criteria, charset_utf8, uids);
  if (!q) return std::move(q).take_error();
  return ImapTicket{(*q)->id};
}

Result<ImapTicket> ImapClient::send_examine(std::string_view mailbox, ImapSelectInfo& info) {
  auto q = impl_->start_select("EXAMINE", mailbox, info);
  if (!q) return std::move(q).take_error();
  return ImapTicket{(*q)->id};
}

Status ImapClient::append(std::string_view mailbox, std::span<const std::string_view> flags,
                          std::optional<std::string_view> internal_date, std::string_view message) {
  auto q = impl_->start_append(mailbox, flags, internal_date, message, /*plus=*/false);
  if (!q) return std::move(q).take_error();
  return impl_->finish(**q);
}

Status ImapClient::create(std::string_view mailbox) {
  if (!imap::is_safe_text(mailbox)) return err(kBadInput);
  return impl_->simple("CREATE " + imap::quote(mailbox));
}

Status ImapClient::logout() {
  impl_->logging_out = true;
  Impl::Tagged tagged;
  auto s = impl_->simple("LOGOUT", {}, &tagged);
  impl_->close();
  if (!s && tagged.word == "BYE") return {};
  return s;
}

const std::vector<std::string>& ImapClient::capabilities() const { return impl_->caps; }

bool ImapClient::has_capability(std::string_view name) const { return impl_->announced(name); }

Status ImapClient::ensure_capabilities() {
  if (impl_->caps_current) return {};
  return impl_->simple("CAPABILITY");
}

Result<std::vector<ImapListedStatus>> ImapClient::list_status(
    std::string_view reference, std::string_view pattern, std::span<const std::string_view> items) {
  Impl& m = *impl_;
  auto status_items = Impl::status_text("", items);  // checks the items
  if (!status_items) return std::move(status_items).take_error();
  if (!imap::is_safe_text(reference) || !imap::is_safe_text(pattern)) return err(kBadInput);
  std::vector<ImapListedStatus> out;
  // The entries listed so far still without counts, by name: a STATUS gives its counts to those.
  std::unordered_map<std::string, std::vector<size_t>> uncounted;
  auto note = [&](const ImapMailboxStatus& st) -> Status {
    auto found = uncounted.find(st.mailbox);
    if (found == uncounted.end()) return {};
    for (size_t i : found->second) out[i].status = st;
    uncounted.erase(found);
    return {};
  };
  if (m.announced("LIST-STATUS")) {
    const size_t max = m.limits.max_folders;
    Impl::Pending p;
    p.on_untagged = [&](const ResponseLine& line) -> Status {
      if (!line.is("LIST")) return {};
      if (out.size() >= max) return err("Too many folders: more than " + std::to_string(max));
      auto box = imap::read_list(line.rest, m.limits);
      if (!box) return err(unparsable(box.error()));
      uncounted[box->name].push_back(out.size());
      out.push_back({std::move(*box), std::nullopt});
      return {};
    };
    p.any_status = true;
    p.on_status = note;
    // "STATUS "" (items)": the item list is what follows the empty name.
    std::string text = "LIST " + imap::quote(reference) + " " +
                       (is_list_pattern(pattern) ? std::string(pattern) : imap::quote(pattern)) +
                       " RETURN (STATUS " + status_items->substr(10) + ")";
    Piece piece{text, false};
    auto q = m.start(std::span<const Piece>(&piece, 1), std::move(p));
    if (!q) return std::move(q).take_error();
    if (Status s = m.finish(**q); !s) return std::move(s).take_error();
    return out;
  }
  auto boxes = list(reference, pattern);
  if (!boxes) return std::move(boxes).take_error();
  for (auto& b : *boxes) out.push_back({std::move(b), std::nullopt});
  auto selectable = [](const ImapMailbox& box) {
    for (const auto& a : box.attributes)
      if (ascii::upper(a) == "\\NOSELECT" || ascii::upper(a) == "\\NONEXISTENT") return false;
    return imap::is_safe_text(box.name);
  };
  size_t next = 0;
  ImapPipeline run;
  run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
    while (next < out.size() && !selectable(out[next].mailbox)) ++next;
    if (next == out.size()) return std::optional<ImapTicket>();
    const size_t i = next++;
    auto t = send_status(out[i].mailbox.name, items, [&out, i](const ImapMailboxStatus& st) {
      if (!out[i].status) out[i].status = st;
      return Status{};
    });
    if (!t) return std::move(t).take_error();
    return std::optional(*t);
  };
  run.take = [&](Status s) -> Result<bool> {
    // A mailbox the server will not report on keeps no status; anything else ends the call.
    if (!s && !(is_open() && (s.error().rfind("No Response: ", 0) == 0 ||
                              s.error().rfind("Bad Response: ", 0) == 0)))
      return std::move(s).take_error();
    return true;
  };
  if (Status s = run_pipeline(run); !s) return std::move(s).take_error();
  return out;
}

Result<ImapTicket> ImapClient::send_uid_fetch(std::string_view set, std::string_view items,
                                              ImapFetchCallback on_fetch) {
  auto q = impl_->start_fetch(true, set, items, std::move(on_fetch));
  if (!q) return std::move(q).take_error();
  return ImapTicket{*q ? (*q)->id : 0};
}

Result<ImapTicket> ImapClient::send_status(std::string_view mailbox,
                                           std::span<const std::string_view> items,
                                           ImapStatusCallback on_status) {
  auto q = impl_->start_status(mailbox, items, std::move(on_status));
  if (!q) return std::move(q).take_error();
  return ImapTicket{(*q)->id};
}

Result<ImapTicket> ImapClient::send_create(std::string_view mailbox) {
  if (!imap::is_safe_text(mailbox)) return err(kBadInput);
  std::string text = "CREATE " + imap::quote(mailbox);
  Piece piece{text, false};
  auto q = impl_->start(std::span<const Piece>(&piece, 1), Impl::Pending{});
  if (!q) return std::move(q).take_error();
  return ImapTicket{(*q)->id};
}

Result<ImapTicket> ImapClient::send_append(std::string_view mailbox,
                                           std::span<const std::string_view> flags,
                                           std::optional<std::string_view> internal_date,
                                           std::string_view message, ImapLiteralMode mode) {
  bool plus = mode == ImapLiteralMode::PlusWhenAnnounced && impl_->announced("LITERAL+");
  auto q = impl_->start_append(mailbox, flags, internal_date, message, plus);
  if (!q) return std::move(q).take_error();
  return ImapTicket{(*q)->id};
}

Status ImapClient::wait(ImapTicket ticket) { return impl_->wait(ticket.id); }

Status ImapClient::wait_all() { return impl_->wait_all(); }

size_t ImapClient::in_flight() const { return impl_ ? impl_->queue.size() : 0; }

const ImapWindow& ImapClient::window() const {
  static const ImapWindow kMovedFrom;
  return impl_ ? impl_->window : kMovedFrom;
}

bool ImapClient::window_full() const { return impl_ && impl_->window_full(); }

Status ImapClient::run_pipeline(const ImapPipeline& run) {
  const size_t depth = run.depth ? run.depth : window().commands;
  std::deque<ImapTicket> flying;  // the run's commands not yet taken back, oldest first
  bool sent_all = false;
  auto room = [&] { return flying.size() < depth && !window_full() && !(run.hold && run.hold()); };
  for (;;) {
    while (!sent_all && (flying.empty() || room())) {
      auto next = run.send_next();
      if (!next) return std::move(next).take_error();
      if (*next)
        flying.push_back(**next);
      else
        sent_all = true;
    }
    if (flying.empty()) return {};
    Status answer = wait(flying.front());
    flying.pop_front();
    auto go_on = run.take(std::move(answer));
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
}

void ImapClient::defer(ImapTicket ticket, ImapAnswerFn take) {
  impl_->deferred.emplace_back(ticket, std::move(take));
}

Status ImapClient::make_room(size_t depth) {
  while (deferred() > 0 && (deferred() >= depth || window_full())) {
    auto [ticket, take] = std::move(impl_->deferred.front());
    impl_->deferred.pop_front();
    if (Status s = take(wait(ticket)); !s) return s;
  }
  return {};
}

Status ImapClient::settle() { return make_room(1); }

size_t ImapClient::deferred() const { return impl_ ? impl_->deferred.size() : 0; }

Status ImapClient::multiappend_begin(std::string_view mailbox) {
  return impl_->multiappend_begin(mailbox);
}

Status ImapClient::multiappend_add(std::span<const std::string_view> flags,
                                   std::optional<std::string_view> internal_date,
                                   std::string_view message) {
  return impl_->multiappend_add(flags, internal_date, message);
}

Result<ImapTicket> ImapClient::multiappend_end() { return impl_->multiappend_end(); }

bool ImapClient::multiappend_open() const { return impl_ && impl_->batch_mailbox.has_value(); }

void ImapClient::close() {
  if (impl_) impl_->close();
}

bool ImapClient::is_open() const { return impl_ && impl_->stream != nullptr; }

}  // namespace qo
