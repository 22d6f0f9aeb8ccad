// A blocking IMAP client over an ImapStream. The simple calls send one command and wait for its
// answer; each command goes out in one write (a command with a literal: the part before it, then
// the literal and the rest after "+"). The pipelined calls (send_*, wait, the MULTIAPPEND batch)
// keep several commands in flight on the same connection: see "Pipeline" below.
//
// Every failure is an error text:
//   tagged NO            "No Response: {server text}"   (text after any [code]; "no explanation
//   tagged BAD           "Bad Response: {server text}"   given" when the server sent none)
//   tagged BYE, or an untagged BYE (the server is closing the connection; not while LOGOUT
//   waits for its answer)  "Bye Response: {server text}"
//   a response that cannot be parsed  "Bye Response: unable to parse server response ({why})"
//                        (a line without a readable tag or status also closes the connection;
//                        over-long lines, literals and whole responses beyond imap::Limits are
//                        refused the same way: "response line too long", "literal size too
//                        large", "response too large"; so is a continuation request "+" no
//                        command is waiting for: "unexpected continuation request")
//   tagged OK where "+" was awaited  "Bad Response: command completed before its literal was sent"
//   connection closed    "Connection Lost"
//   no byte from the server for the stream's idle limit
//                        "Connection timed out: no data from the server for {n} s"
//   a write the server takes no byte of for that long
//                        "Connection timed out: the server accepted no data for {n} s"
//   the stream's time limit as a whole passed (see ImapStream::set_time_limit)
//                        "Connection timed out: the command did not finish within {n} s"
//   interrupt() from another thread  "Connection interrupted"
//   socket / TLS error   the OS's or TLS library's text
//   argument holding CR, LF or NUL (checked before anything is sent)  "Invalid character in input"
//   sequence set that is not numbers, ranges "a:b" and "*" joined by ','  "Invalid sequence set"
//   XOAUTH2 continuation not UTF-8          "Unable to parse data as UTF-8 text"
//   XOAUTH2 continuation not Base64 / CRLF  "Unable to parse authentication response"
// After a failure the connection may still be usable (NO, BAD, the input checks, the caps on
// SEARCH and LIST results) or not (anything else: the client closes it); callers of this program
// drop it on any error.
//
// Memory: one response is held at a time, its buffer doubling as bytes arrive (an announced literal
// size reserves nothing). FETCH data no command asked for (any FETCH outside fetch commands, or for
// a message outside the requested set) is dropped; when that shows in the response's first line,
// its literal bytes are discarded as they stream in. A response that repeats a message's data
// (it brings no kind of item, beyond FLAGS and UID, not received of that message yet) is read
// and dropped, so a command holds each item of a message once.
//
// Pipeline: every command, simple or not, is a record in the client's queue (tag, what to do with
// its untagged data, its answer once it came). Whichever call is reading routes each response:
// tagged answers to their command by tag; FETCH data to the oldest fetch command in flight whose
// set holds the message (by UID for UID FETCH); STATUS data to the command that asked for that
// mailbox (LIST-STATUS: to the LIST); other untagged data to the oldest command in flight that
// reads untagged data; a "+" to the command whose synchronizing literal is waiting for it. So a
// callback of one command may run while the client waits for another; a callback must not call
// into the same client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_state.h"
#include "imap_service/imap_parser.h"
#include "imap_service/imap_responses.h"
#include "imap_service/imap_stream.h"
#include "records/result.h"

namespace qo {

// Called once per FETCH response, in the order the server sent them. Returning an error stops
// the command: the client reads on to the tagged answer, then returns that error.
using ImapFetchCallback = std::function<Status(const ImapFetchView&)>;
// Called once per STATUS response routed to a command; an error is kept like a fetch callback's.
using ImapStatusCallback = std::function<Status(const ImapMailboxStatus&)>;

// A pipelined command in flight, named by its tag number ("a12": 12). Zero names none.
struct ImapTicket {
  uint32_t id = 0;
};

// One LIST entry with what STATUS reported for it (absent for a mailbox that cannot be opened,
// one whose STATUS was refused, or one the server sent no STATUS for).
struct ImapListedStatus {
  ImapMailbox mailbox;
  std::optional<ImapMailboxStatus> status;
};

// How far a connection's commands may run ahead of the server's answers (see "Pipeline").
struct ImapWindow {
  // Commands sent and not yet taken back (by wait(), wait_all() or a simple call's own wait).
  size_t commands = 64;
  // Bytes those commands hold: the literals they sent (messages appended) and the FETCH data
  // routed to them so far. A single command larger than this still goes out, on its own.
  size_t bytes = size_t{32} << 20;
};

// A run of pipelined commands kept within the window: the caller says what to send next and what
// to do with each answer; run_pipeline() sends while there is room and takes the answers back in
// the order their commands were sent.
struct ImapPipeline {
  // Sends the next command (one send_* call) and returns its ticket, or nullopt when none is left.
  // An error ends the run with it.
  std::function<Result<std::optional<ImapTicket>>()> send_next;
  // Takes one answer (what wait() returned), in sending order. True to go on; false ends the run
  // at once with success; an error ends it with that error. A run that ends early leaves its
  // later commands in flight. It runs between reads, so it may send commands of its own on the
  // same client (a message fetched again on its own, say); send_next may too.
  std::function<Result<bool>(Status answer)> take;
  // At most this many of the run's commands wait to be taken back (0: the window's `commands`).
  size_t depth = 0;
  // While this returns true, the run takes its oldest answer back before it sends anything more
  // (unset: never). Asked only while some of the run's commands are in flight.
  std::function<bool()> hold;
};

// What to do with a deferred command's answer (see ImapClient::defer). It runs between reads, so
// it may send commands on the same client; it must not take deferred answers back itself.
using ImapAnswerFn = std::function<Status(Status answer)>;

// How a pipelined command sends a literal: always synchronizing (waits for "+"), or non-
// synchronizing "{n+}" when the server announced LITERAL+ (nothing waited for).
enum class ImapLiteralMode : uint8_t { Sync, PlusWhenAnnounced };

// One search key or value as it goes on the wire.
struct ImapSearchArg {
  enum class Kind : uint8_t { Atom, Quoted, Literal };
  Kind kind = Kind::Atom;
  std::string text;

  // An atom such as ALL, SINCE, 05-Mar-2024, 1:*. Refused at send time ("Invalid character in
  // input") when empty or holding a blank, CTL, 8-bit byte or one of ( ) { " \.
  static ImapSearchArg atom(std::string text) { return {Kind::Atom, std::move(text)}; }
  // A quoted string ("..." with \ and " escaped); CR, LF and NUL are refused at send time.
  static ImapSearchArg quoted(std::string text) { return {Kind::Quoted, std::move(text)}; }
  // A synchronizing literal: any bytes.
  static ImapSearchArg literal(std::string text) { return {Kind::Literal, std::move(text)}; }
  // A search value: quoted when it is 7-bit and free of CR/LF/NUL, else a literal.
  static ImapSearchArg string(std::string text);
};

// The text of the login refusal below.
inline constexpr char kLoginDisabledText[] =
    "The server does not allow a password login on an unencrypted connection; turn on SSL/TLS";

class ImapClient {
 public:
  explicit ImapClient(std::unique_ptr<ImapStream> stream, imap::Limits limits = {},
                      ImapWindow window = {});
  ~ImapClient();
  ImapClient(ImapClient&&) noexcept;
  ImapClient& operator=(ImapClient&&) noexcept;

  // Reads the server's greeting; call once, before any command. "* OK" succeeds (capabilities in
  // its code are kept); "* PREAUTH" succeeds and the session is already logged in
  // (preauthenticated()). Errors, each closing the connection: "* BYE" is
  // "Server refused the connection: {server text}"; any other line is
  // "Bye Response: unable to parse server response (unexpected greeting)" (or the parser's why);
  // a closed connection, time-out or interrupt gives its text above.
  Status read_greeting();
  // True after a PREAUTH greeting.
  bool preauthenticated() const;

  // LOGIN "user" "pass". Refused before anything is sent when the server announced LOGINDISABLED
  // (greeting code, CAPABILITY response or OK code seen so far): kLoginDisabledText.
  Status login(std::string_view user, std::string_view pass);
  // AUTHENTICATE XOAUTH2: answers the server's first continuation request with the Base64
  // response ("user=" user ^A "auth=Bearer " token ^A ^A) and a second one (the error challenge)
  // with an empty line, as the mechanism defines; the token is sent once. A third continuation
  // request closes the connection: "Bye Response: unable to parse server response (unexpected
  // continuation request)". Untagged lines are passed over. Success: the tagged OK; else the
  // tagged answer's error or one of the texts above.
  Status authenticate_xoauth2(std::string_view user, std::string_view token);

  // LIST "reference" "pattern" (the pattern "*" is sent bare). More than Limits::max_folders
  // mailboxes (100 000 by default) is the error "Too many folders: more than {max}" (the client
  // still reads to the tagged answer).
  Result<std::vector<ImapMailbox>> list(std::string_view reference, std::string_view pattern);
  // STATUS "mailbox" (items...), e.g. items {"MESSAGES"}. The first STATUS response; without one,
  // a record holding only `mailbox`. An item that is not an atom: "Invalid character in input".
  Result<ImapMailboxStatus> status(std::string_view mailbox,
                                   std::span<const std::string_view> items);
  // SELECT / EXAMINE "mailbox": what the untagged data and the tagged OK's code reported (values
  // the server did not send keep their defaults). A FLAGS response that is no list is
  // "Bye Response: unable to parse server response (malformed FLAGS)".
  Result<ImapSelectInfo> select(std::string_view mailbox);
  Result<ImapSelectInfo> examine(std::string_view mailbox);

  // FETCH / UID FETCH `set` `items`; `items` is sent as given ("RFC822", "(UID RFC822.SIZE)").
  // An empty `set` sends nothing and answers no responses. Only responses for messages in `set`
  // are answered: by sequence number for FETCH, by UID for UID FETCH (a response without UID is
  // dropped there). One row per message, in the order of their first responses: a later response
  // for the same message only adds the items its row lacks.
  Result<std::vector<ImapFetched>> fetch(std::string_view set, std::string_view items);
  Result<std::vector<ImapFetched>> uid_fetch(std::string_view set, std::string_view items);
  // Streaming forms: each response goes to `on_fetch` straight from the response buffer, which
  // the client reuses, so a large message is held once. The first error `on_fetch` returns ends
  // the callbacks; the client reads on to the tagged answer and returns that error.
  Status fetch_each(std::string_view set, std::string_view items,
                    const ImapFetchCallback& on_fetch);
  Status uid_fetch_each(std::string_view set, std::string_view items,
                        const ImapFetchCallback& on_fetch);

  // UID SEARCH [CHARSET UTF-8] criteria... ; the UIDs in the server's order. More than
  // Limits::max_search_results UIDs (10 million by default) is the error
  // "Too many search results: more than {max}" (the client still reads to the tagged answer).
  Result<std::vector<uint32_t>> uid_search(std::span<const ImapSearchArg> criteria,
                                           bool charset_utf8 = false);

  // APPEND "mailbox" (flags) ["date"] {n}: waits for "+" before sending the message (a tagged
  // answer instead of "+" is that answer's error and the message is not sent; a tagged OK there
  // is "Bad Response: command completed before its literal was sent"). Success: the tagged OK.
  Status append(std::string_view mailbox, std::span<const std::string_view> flags,
                std::optional<std::string_view> internal_date, std::string_view message);

  // CREATE "mailbox". Success: the tagged OK.
  Status create(std::string_view mailbox);

  // LOGOUT: a tagged OK or a tagged BYE is success; untagged lines (the usual BYE) are passed
  // over. The connection is closed afterwards, whatever the answer.
  Status logout();

  // Capabilities the server announced so far (greeting code, CAPABILITY responses, OK codes).
  const std::vector<std::string>& capabilities() const;
  // Whether `name` (any case, e.g. "MULTIAPPEND", "LITERAL+", "LIST-STATUS") is among them.
  bool has_capability(std::string_view name) const;
  // Sends CAPABILITY unless the server announced its capabilities after the last LOGIN or
  // AUTHENTICATE was sent (or in a PREAUTH greeting). Errors: the tagged answer's text.
  Status ensure_capabilities();

  // LIST "reference" "pattern" with STATUS (items...) of every listed mailbox: one LIST ...
  // RETURN (STATUS (items)) when the server announced LIST-STATUS, else the LIST and then one
  // STATUS per mailbox that can be opened (neither \Noselect nor \NonExistent), pipelined. In
  // LIST order. A refused STATUS leaves that entry's status absent; every other error, and the
  // errors of list() and the item check of status(), end the call with its text.
  Result<std::vector<ImapListedStatus>> list_status(std::string_view reference,
                                                    std::string_view pattern,
                                                    std::span<const std::string_view> items);

  // --- Pipeline ---
  // Each send_* call checks its input as the simple call does (same error texts, nothing sent),
  // writes the command and returns its ticket without waiting for the answer. Refused with
  // "Bad Response: a MULTIAPPEND command is still being sent" while a batch is open.
  // The window (ImapWindow, one per client): every command, simple or pipelined, first reads and
  // routes answers until fewer than window().commands commands wait for theirs and, when some
  // do, their literals and its own stay within window().bytes (a callback may then run), so the
  // server is never left unable to send while we are still sending; a failure there is the
  // command's error. A caller that keeps commands in flight takes them back before the window is
  // full (run_pipeline() does), so neither its records nor the client's queue grow without bound.
  //
  // UID FETCH `set` `items`: responses for UIDs in `set` go to `on_fetch` (as uid_fetch_each).
  // An empty `set` sends nothing; its ticket (id 0) waits for nothing and succeeds.
  Result<ImapTicket> send_uid_fetch(std::string_view set, std::string_view items,
                                    ImapFetchCallback on_fetch);
  // STATUS "mailbox" (items...): STATUS responses for that mailbox go to `on_status`.
  Result<ImapTicket> send_status(std::string_view mailbox, std::span<const std::string_view> items,
                                 ImapStatusCallback on_status);
  // CREATE "mailbox".
  Result<ImapTicket> send_create(std::string_view mailbox);
  // EXAMINE "mailbox": `info` is filled as examine() fills it; it must outlive the command and
  // holds the whole answer once wait() succeeded.
  Result<ImapTicket> send_examine(std::string_view mailbox, ImapSelectInfo& info);
  // UID SEARCH as uid_search(): the UIDs go to `uids` (kept alive as `info` above).
  Result<ImapTicket> send_uid_search(std::span<const ImapSearchArg> criteria, bool charset_utf8,
                                     std::vector<uint32_t>& uids);
  // APPEND "mailbox" (flags) ["date"] {n}: with ImapLiteralMode::Sync it waits for "+" before
  // the message, reading and routing other answers meanwhile; a tagged answer instead is the
  // error returned here (tagged OK: "Bad Response: command completed before its literal was
  // sent") and the message is not sent. Nor is it sent when, by the time "+" comes, an APPEND
  // sent before it on this connection was answered with an error: the server then waits for a
  // literal that will not come, so the client closes the connection and returns
  // "Bad Response: an earlier APPEND was refused" (every command in flight not yet answered fails
  // with it; the refused one keeps its own answer). So pipelined APPENDs store the messages up to
  // the first refused one, as sending them one at a time would.
  Result<ImapTicket> send_append(std::string_view mailbox, std::span<const std::string_view> flags,
                                 std::optional<std::string_view> internal_date,
                                 std::string_view message,
                                 ImapLiteralMode mode = ImapLiteralMode::Sync);
  // Reads until the tagged answer of `ticket` and returns it as the simple call would (the first
  // callback error when the answer is OK). A ticket answered earlier returns at once; one that
  // is not in flight (already waited for) is "Bad Response: no such command in flight". When the
  // connection fails, every command in flight fails with that error.
  Status wait(ImapTicket ticket);
  // Waits for every command in flight, oldest first; the first error, after all were read.
  Status wait_all();
  // Commands sent whose answer was not yet waited for.
  size_t in_flight() const;
  const ImapWindow& window() const;
  // Whether the window is full: window().commands commands are in flight, or the bytes they hold
  // reached window().bytes. A caller then takes back its oldest command before sending more.
  bool window_full() const;
  // Runs `run` (see ImapPipeline): sends while fewer than its depth of its commands are in
  // flight, the window is not full and `hold` allows (or none of its commands is in flight), else
  // waits for its oldest command and hands the answer to `take`. Success when every command was
  // taken back, or `take` ended the run; else the first error of `send_next` or `take`.
  Status run_pipeline(const ImapPipeline& run);

  // Deferred answers, for a caller that sends where it cannot wait (from inside another
  // connection's callbacks, say): it hands each command's answer to the client with what to do
  // with it, and the client takes them back in sending order when the caller makes room for its
  // next command or settles. A client dropped with answers still deferred runs none of them.
  //
  // Hands the answer of `ticket` (a command sent and not yet waited for) to `take` later.
  void defer(ImapTicket ticket, ImapAnswerFn take);
  // Before a send: takes deferred answers back, oldest first, while `depth` or more of them wait
  // or (some waiting) the window is full, so at most depth - 1 are left. Each is waited for and
  // handed to its `take`; the first error a `take` returns ends the call with it (later answers
  // stay deferred).
  Status make_room(size_t depth);
  // Takes every deferred answer back, as make_room() does.
  Status settle();
  // Answers deferred and not yet taken back.
  size_t deferred() const;

  // MULTIAPPEND (several messages, one command, stored all or none): begin names the mailbox
  // and sends nothing; each add sends one message (the first with the command's head), its
  // literal "{n+}" with LITERAL+ announced, else waiting for "+"; end sends the line end that
  // completes the command and returns its ticket. Errors: begin without MULTIAPPEND announced
  // "Bad Response: the server does not support MULTIAPPEND", a batch already open or an
  // unsafe mailbox name as above; add/end without an open batch "Bad Response: no MULTIAPPEND
  // command open"; add's input checks as append(); a tagged answer instead of "+" ends the
  // batch with that answer's error (the message not sent); end with no message added sends
  // nothing and is that same "no command open" error. After any add error the batch is closed.
  Status multiappend_begin(std::string_view mailbox);
  Status multiappend_add(std::span<const std::string_view> flags,
                         std::optional<std::string_view> internal_date, std::string_view message);
  Result<ImapTicket> multiappend_end();
  // Whether a batch is open (begun and not ended).
  bool multiappend_open() const;

  // Drops the connection without LOGOUT.
  void close();
  bool is_open() const;

  // The interrupter of this client's connection, to be kept by whoever may have to stop a command
  // from another thread (see ImapInterrupter): its interrupt() makes a blocked read or write
  // return "Connection interrupted" at once. It stays valid, and harmless, after the client is
  // closed, moved from or destroyed. E.g. with a migration's control byte:
  //   auto reg = control->on_stop([i = client.interrupter()] { i->interrupt(); });
  std::shared_ptr<ImapInterrupter> interrupter() const;
  // Keeps `registration` (e.g. the stop hook that calls this client's interrupter) for as long as
  // the client lives.
  void keep(StopHookRegistration registration);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qo
