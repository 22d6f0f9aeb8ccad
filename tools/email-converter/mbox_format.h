// One message in mboxrd form, as the mbox and Thunderbird writers append it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "gathered_files.h"
#include "message_facts.h"

namespace qo::converter {

// "From " + sender + " " + date as asctime in UTC ("Tue Mar  5 10:15:00 2024") + "\n". The sender
// is the first From address, or "MAILER-DAEMON" when there is none or it holds a blank or a
// control character; the date is the Date header's moment, else `fallback`.
std::string from_line(const MessageFacts& message, std::time_t fallback);

// The message bytes with every line that begins with "From " after zero or more ">" given one
// more ">" (line starts are the first byte and every byte after an LF); the bytes are otherwise
// unchanged, CR LF line ends included.
std::string mboxrd_quote(std::string_view message);

// The same quoting for a message handed over a part at a time: what feed() and finish() append
// joins into mboxrd_quote of the whole message.
class MboxrdQuoter {
 public:
  // Appends the quoted form of the next part to `out`. A line start still undecided at the end of
  // the part (its ">" run and the beginning of "From ") waits for the next part.
  void feed(std::string_view part, std::string& out);
  // After the last part: appends what waits.
  void finish(std::string& out);

 private:
  bool line_start_ = true;  // at a line's start, or in the ">" run it began with
  std::string held_;        // the beginning of "From " read there
};

// From line, quoted message, an LF when the message does not end with one, and one empty line.
std::string mboxrd_entry(const MessageFacts& message, std::time_t fallback);

// The same entry in pieces that join into it, without copying the message: `from` (the from_line
// of the message) and views into the message's bytes and into static texts.
std::vector<std::string_view> mboxrd_pieces(const MessageFacts& message, std::string_view from);

// The entry of a message held in the file `message` (`head`: its header facts), read and quoted a
// part at a time, never whole: the same bytes as mboxrd_entry of the message.
Result<FileEntry> mboxrd_file_entry(const MessageFacts& head, const PendingFile& message,
                                    std::time_t fallback);

}  // namespace qo::converter
