// The frame of the formats that give every message files of its own in its folder (eml, emlx, msg,
// pdf, png, and json, txt, html, odt, ott and doc one per message): the folder is made and the name
// chosen by the naming convention, the format writes the message's files under temporary names,
// and each file is flushed and given its final name only when every one of them was written whole.
// Without the settings' ledger the writer's answer is the outcome; with it, the files are flushed
// and named in the background (FileCommits) and the message is deferred until they have their
// final names. A message in doubt (FormatWriter::set_in_doubt) keeps, file by file, an identical
// file that an earlier run left under one of its names (PendingFile::commit).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format_writer.h"

namespace qo::converter {

// The files of one message, in its folder: one for most formats; a format that parts a message
// adds one per part, and they are named <name>_1, <name>_2, ...
class MessageFiles {
 public:
  explicit MessageFiles(fs::path dir) : dir_(std::move(dir)) {}

  const fs::path& dir() const { return dir_; }
  // Adds a file (the next part when the message has one already) that `body` writes.
  Status add(const FileBody& body);
  // Adds a file already written.
  void add(PendingFile file) { files_.push_back(std::move(file)); }
  bool empty() const { return files_.empty(); }
  // Flushes the files and names them from `base` + `ext`, in order; stops at the first failure.
  // With `keep_earlier_copy`, as PendingFile::commit.
  Status commit(std::string_view base, std::string_view ext, bool keep_earlier_copy = false);
  // The files with the names they get from `base`, handed over.
  std::vector<std::pair<std::string, PendingFile>> take_named(std::string_view base);

 private:
  fs::path dir_;
  std::vector<PendingFile> files_;
};

// Writes the files of one message of `folder`.
using MessageBody =
    std::function<Status(const std::string& folder, const MessageFacts& message, MessageFiles&)>;

// Writes the files of one message handed over as a file (FormatWriter::write_file); `head` holds
// its header facts.
using MessageFileBody =
    std::function<Status(const MessageFacts& head, PendingFile message, MessageFiles&)>;

// A writer that makes every message's files with `body`, named by the naming convention + `ext`,
// and reads only `parts` of a message. With `file_body`, a message may also be handed over as a
// file (write_file), whose files `file_body` writes.
std::unique_ptr<FormatWriter> make_message_files_writer(
    WriterSettings settings, std::string ext, MessageBody body,
    MessageParts parts = MessageParts::Everything, MessageFileBody file_body = {});

// A document that gathers every message of the run into one file (doc, odt, ott and pdf with
// "combineIntoSingleFile").
class GatheredDocument {
 public:
  virtual ~GatheredDocument() = default;
  // Adds one message; a failure concerns this message only.
  virtual Status add(const MessageFacts& message) = 0;
  // Writes the document whole under its final name; nothing when no message was added. With
  // `keep_earlier_copy`, an identical document an earlier converter left is kept instead (see
  // PendingFile::commit).
  virtual Status complete(bool keep_earlier_copy) = 0;
};

// The gathered document of a run, made for the run's folder and collection name.
using GatheredDocumentMaker =
    std::function<std::unique_ptr<GatheredDocument>(const fs::path& dir, const std::string& name)>;
// Writes one message as a document of its own into `file`.
using MessageDocument = std::function<Status(const MessageFacts& message, PendingFile& file)>;

// A writer of a document format. With the settings' "combine", every message is added to the one
// document `gathered` makes, held in the settings' ledger, and the document is completed when the
// run ends: the held messages are settled by that outcome. Otherwise every message gets a file of
// its own, named + `ext`, that `one` writes from what `one_reads` reads of it (the gathered
// document reads everything).
std::unique_ptr<FormatWriter> make_document_writer(
    WriterSettings settings, std::string ext, const GatheredDocumentMaker& gathered,
    MessageDocument one, MessageParts one_reads = MessageParts::Everything);

}  // namespace qo::converter
