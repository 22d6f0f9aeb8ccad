// The bytes of one message as the Base64 text of its convert line is decoded: held in memory, or
// moved to a temporary file once they pass a bound, so the text of a large message is never held
// beside its bytes and a writer that takes a message as a file never holds it whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mapped_message.h"
#include "message_facts.h"
#include "output_files.h"
#include "records/result.h"

namespace qo::converter {

// How many bytes of a message are held in memory before it goes to a file.
inline constexpr size_t kSpillAboveBytes = size_t{2} << 20;

class MessageSpool {
 public:
  // From now on a message longer than `above` bytes goes to a temporary file in `dir`.
  void spill_into(fs::path dir, size_t above = kSpillAboveBytes);

  // Starts a new message (a file of the last one is removed).
  void clear();
  void append(std::string_view bytes);

  // Whether the message went to a file (or failed to).
  bool spilled() const { return file_.has_value() || failure_.has_value(); }
  // The message when it was not spilled; its capacity is kept from message to message.
  std::string& memory() { return memory_; }
  // The spilled message's file, or why it could not be written ("Cannot write {folder}: ...").
  Result<PendingFile> take_file();
  // The spilled message's file mapped (MappedMessage::map), or why it is not: the failure to write
  // it ("Cannot write {folder}: ..."), or to map it ("Cannot read {folder}: ...").
  Result<std::unique_ptr<MappedMessage>> take_mapped();
  // The whole message in memory, read back from its file when spilled (the file is removed), or
  // why it is not whole: the failure to write the file ("Cannot write {folder}: ..."), or to read
  // it back ("Cannot read {folder}: the message file could not be read back").
  Result<std::string> take_all();

 private:
  std::optional<fs::path> dir_;
  size_t above_ = 0;
  std::string memory_;
  std::optional<PendingFile> file_;
  std::optional<std::string> failure_;
};

// The header facts of a spilled message, read from its file (only the pages of the header section
// are read into memory).
MessageFacts read_file_head(const PendingFile& file);

}  // namespace qo::converter
