// A blocking IMAP client over an ImapStream. One command at a time; each command goes out in one
// write (a command with a literal: the part before it, then the literal and the rest after "+").
//
// Every failure is an error text:
//   tagged NO            "No Response: {server text}"   (text after any [code]; "no explanation
//   tagged BAD           "Bad Response: {server text}"   given" when the server sent none)
//   tagged BYE           "Bye Response: {server text}"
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
// Memory: one response is held at a time, its buffer growing as bytes arrive (an announced literal
// size reserves nothing). FETCH data no command asked for (any FETCH outside fetch commands, or for
// a message outside the requested set) is dropped; when that shows in the response's first line,
// its literal bytes are discarded as they stream in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap_service/imap_parser.h"
#include "imap_service/imap_responses.h"
#include "imap_service/imap_stream.h"
#include "records/result.h"

namespace qo {

// Called once per FETCH response, in the order the server sent them. Returning an error stops
// the command: the client reads on to the tagged answer, then returns that error.
using ImapFetchCallback = std::function<Status(const ImapFetchView&)>;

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
  explicit ImapClient(std::unique_ptr<ImapStream> stream, imap::Limits limits = {});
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
  // dropped there).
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

  // Drops the connection without LOGOUT.
  void close();
  bool is_open() const;

  // The interrupter of this client's connection, to be kept by whoever may have to stop a command
  // from another thread (see ImapInterrupter): its interrupt() makes a blocked read or write
  // return "Connection interrupted" at once. It stays valid, and harmless, after the client is
  // closed, moved from or destroyed. E.g. with a migration's control byte:
  //   auto reg = control->on_stop([i = client.interrupter()] { i->interrupt(); });
  std::shared_ptr<ImapInterrupter> interrupter() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qo
