// The one interface behind which every output format is written, and the choice of a writer for a
// format id.
//
// Layout under the output folder (folder "A/B" is the folder A with its subfolder B):
//   eml, emlx, msg, json, txt,   A/B/<name>.<ext>, one file per message, <name> by the naming
//   html                         convention; json, txt and html with "combineIntoSingleFile": one
//                                <folderName>.<ext> for every message
//   mbox, csv, ics, vcf          A/B.<ext>, one file per folder; with "combineIntoSingleFile" one
//                                <folderName>.<ext>; mbox with "splitPstMbox" numbers its files
//                                B_001.mbox, B_002.mbox, ... and starts the next before a message
//                                would take the current one past "splitSizeBytes"
//   pst                          <folderName>.pst holding the folders A and A/B below a top folder
//                                <folderName>; with "splitPstMbox" a new file <folderName> (2).pst,
//                                ... starts before a message would take the current one past
//                                "splitSizeBytes" (a larger message gets a file of its own)
//   pdf                          A/B/<name>.pdf, one file per message (A4 pages); with
//                                "combineIntoSingleFile" one <folderName>.pdf, each message from a
//                                new page with an outline entry titled by its subject
//   png                          A/B/<name>.png, one picture per message 800 pixels wide; a taller
//                                message than 8000 pixels is parted into <name>_1.png, _2.png, ...
//   odt, ott                     A/B/<name>.odt (.ott), one OpenDocument text per message; with
//                                "combineIntoSingleFile" one <folderName>.odt (.ott), each message
//                                from a new page
//   doc                          A/B/<name>.doc, one Word 97-2003 document per message; with
//                                "combineIntoSingleFile" one <folderName>.doc, each message from a
//                                new page
//   thunderbird                  <folderName> (empty) and <folderName>.sbd/A.sbd/B in the
//                                profile's Local Folders (thunderbird_writer.h)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_protocol.h"
#include "message_facts.h"
#include "message_ledger.h"
#include "output_files.h"
#include "path_naming.h"
#include "records/result.h"

namespace qo::converter {

// Called with a text for the status line "warning".
using WarningSink = std::function<void(std::string_view)>;

class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // Writes one message of `folder`. A failure concerns this message only; the next may succeed.
  virtual Status write(const std::string& folder, const MessageFacts& message) = 0;
  // Completes every file still open. Called once, after the last message.
  virtual Status finish() = 0;
  // What write() reads of a message; it is given only that.
  virtual MessageParts reads() const { return MessageParts::Everything; }
  // A writer that also takes a message as a file (write_file) names the folder that file must be
  // made in; none when it reads messages from memory only.
  virtual std::optional<fs::path> file_folder() const { return std::nullopt; }
  // Writes one message of `folder` whose bytes are `file` (written under a temporary name in
  // file_folder()); `head` holds its header facts and no `raw`.
  virtual Status write_file(const std::string& folder, const MessageFacts& head, PendingFile file);

  // Whether the message written next may be in the output already, put there by an earlier run
  // that ended before it could record it. A writer whose files get their final names message by
  // message then keeps an identical file of that run instead of adding a copy. Writers that gather
  // messages complete their files only when the run is done, which a run killed just after it had
  // handed over its last message still reached: a gathered file holding such a message likewise
  // keeps an identical file of that run.
  void set_in_doubt(bool in_doubt) { in_doubt_ = in_doubt; }

 protected:
  bool in_doubt() const { return in_doubt_; }

 private:
  bool in_doubt_ = false;
};

struct WriterSettings {
  OutputRoot root{};
  NamingConvention naming = NamingConvention::Original;
  std::string collection_name{};  // sanitised "folderName": the name of single-file outputs
  bool combine = false;
  bool split = false;
  uint64_t split_size = 0;
  WarningSink warn{};
  // A writer that keeps a message in a file not yet under its final name tells it here (hold),
  // and later whether that file was completed; none: every written message counts as final.
  MessageLedger* ledger = nullptr;
};

// The messages a writer keeps in one file that gets its final name when the run is done: each is
// held in the settings' ledger (when there is one) as it is written, and settled as written or lost
// by the outcome of completing that file.
class HeldMessages {
 public:
  void hold(const WriterSettings& settings) {
    if (settings.ledger) held_.push_back(settings.ledger->hold());
  }
  // Settles every held message by `completed` and returns it.
  template <typename T>
  Status settle(const WriterSettings& settings, Result<T> completed) {
    Status outcome;
    if (!completed) outcome = std::move(completed).take_error();
    if (settings.ledger && outcome) settings.ledger->written(held_);
    if (settings.ledger && !outcome) settings.ledger->lost(held_, outcome.error());
    held_.clear();
    return outcome;
  }

 private:
  std::vector<uint64_t> held_;
};

// The writer for `init.format`. Errors, exactly:
//   "Format \"{format}\" is not supported by this converter"   (every unknown id, shown as
//                                  sanitize_part(id, 40))
//   the texts of OutputRoot::open, and for "thunderbird" those of make_thunderbird_writer.
// What write() and finish() may answer besides the texts of OutputRoot and PendingFile:
//   "Cannot write the PDF: {cairo's reason}"
//   "Cannot draw the picture: {cairo's reason}"
//   the texts of ZipWriter (odt, ott) and CfbWriter (doc)
// An unknown "namingConvention" is read as "Original" with the warning
//   "Unknown naming convention \"{id}\"; files are named as Original".
Result<std::unique_ptr<FormatWriter>> make_writer(const InitRequest& init, WarningSink warn,
                                                  MessageLedger* ledger = nullptr);

// Writers of the format families (one source file each).
std::unique_ptr<FormatWriter> make_message_file_writer(std::string_view format,
                                                       WriterSettings settings);
std::unique_ptr<FormatWriter> make_msg_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_mbox_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_pst_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_document_writer(std::string_view format,
                                                   WriterSettings settings);
std::unique_ptr<FormatWriter> make_csv_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_calendar_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_contacts_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_pdf_writer(WriterSettings settings);
std::unique_ptr<FormatWriter> make_png_writer(WriterSettings settings);
// odt, or ott with `template_`.
std::unique_ptr<FormatWriter> make_odt_writer(WriterSettings settings, bool template_);
std::unique_ptr<FormatWriter> make_doc_writer(WriterSettings settings);

}  // namespace qo::converter
