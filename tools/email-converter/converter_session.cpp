#include "converter_session.h"

#include <fmt/format.h>

#include <exception>

namespace qo::converter {

bool ConverterSession::handle_line(std::string_view line) {
  if (state_ == State::Finished) return false;
  auto request = parse_request(line, &spool_.memory());
  if (!request) {
    // Before the init line the system waits for its answer: an unreadable line is that answer.
    if (state_ == State::AwaitingInit) ledger_.note_error(request.error());
    if (state_ != State::AwaitingInit) reject_message(request.error());
    return true;
  }
  if (std::holds_alternative<DoneRequest>(*request)) {
    finish();
    return false;
  }
  if (auto* i = std::get_if<InitRequest>(&*request)) init(*i);
  if (auto* bad = std::get_if<InvalidInit>(&*request)) refuse(bad->error);
  if (auto* c = std::get_if<ConvertRequest>(&*request)) convert(std::move(*c));
  return true;
}

void ConverterSession::reject_message(std::string_view error) {
  spool_.clear();  // a message file of the line goes now, not with the next message
  // A message line whose handling failed part-way keeps its number.
  if (!ledger_.in_hand()) ledger_.begin();
  ledger_.settle(err(std::string(error)), true);
}

void ConverterSession::init(const InitRequest& request) {
  if (state_ != State::AwaitingInit) {
    ledger_.note_error("Init line already received; this one is ignored");
    return;
  }
  auto writer = make_writer(
      request, [this](std::string_view w) { ledger_.note_warning(w); }, &ledger_);
  if (!writer) return refuse(writer.error());
  writer_ = std::move(*writer);
  // A large message waits in a temporary file where the writer takes it from, else in the output
  // folder (where a run that ended abruptly leaves nothing the next run does not remove).
  std::error_code ec;
  spool_.spill_into(writer_->file_folder().value_or(fs::absolute(request.output_path, ec)));
  state_ = State::Writing;
  status_.accepted();
}

void ConverterSession::refuse(std::string_view error) {
  if (state_ != State::AwaitingInit) {
    ledger_.note_error("Init line already received; this one is ignored");
    return;
  }
  state_ = State::Refused;
  ledger_.note_error(error);
}

void ConverterSession::convert(ConvertRequest request) {
  const uint64_t n = ledger_.begin();
  if (state_ == State::AwaitingInit) {
    constexpr std::string_view kEarly = "Convert line before the init line; message skipped";
    return ledger_.settle(err(std::string(kEarly)), true);
  }
  if (state_ != State::Writing)
    return ledger_.settle(err("Not written: the init line was refused"));
  writer_->set_in_doubt(request.in_doubt);
  if (spool_.spilled() && writer_->file_folder()) return convert_spilled(request.folder, n);
  if (spool_.spilled()) return convert_read_back(request.folder, n);
  MessageFacts facts = read_message(std::move(request.message), writer_->reads());
  Status written = writer_->write(request.folder, facts);
  spool_.memory() = std::move(facts.raw);  // its capacity serves the next message
  settle_written(n, request.folder, written);
}

// A message that went to a file, for a writer that reads it from memory: read where it lies in
// that file, which goes once the message is written and before its outcome is told.
void ConverterSession::convert_read_back(const std::string& folder, uint64_t n) {
  auto mapped = spool_.take_mapped();
  if (!mapped) return settle_written(n, folder, std::move(mapped).take_error());
  Status written;
  {
    MessageFacts facts = read_mapped_message(std::move(*mapped), writer_->reads());
    written = writer_->write(folder, facts);
  }
  settle_written(n, folder, written);
}

// A message that went to a file while it was read: the writer takes that file.
void ConverterSession::convert_spilled(const std::string& folder, uint64_t n) {
  auto file = spool_.take_file();
  if (!file) return settle_written(n, folder, std::move(file).take_error());
  MessageFacts head = read_file_head(*file);
  // A statement of its own: the file handed over, when not kept, goes with the call's end, before
  // the outcome is told (a parameter lives to the end of the whole expression that made it).
  Status written = writer_->write_file(folder, head, std::move(*file));
  settle_written(n, folder, written);
}

void ConverterSession::settle_written(uint64_t n, const std::string& folder,
                                      const Status& written) {
  if (!written) return ledger_.settle(err(not_written_text(n, folder, written.error())), true);
  ledger_.settle(written);
}

void ConverterSession::finish() {
  if (state_ == State::Finished) return;
  if (state_ == State::Writing)
    if (Status s = writer_->finish(); !s) ledger_.note_error(s.error());
  writer_.reset();
  state_ = State::Finished;
  ledger_.finished();
}

void ConverterSession::abandon() {
  writer_.reset();  // files not yet committed are removed with it
  state_ = State::Finished;
}

namespace {

// One line, with any exception of the libraries below kept to that line.
bool handle_guarded(ConverterSession& session, std::string_view line) {
  try {
    return session.handle_line(line);
  } catch (const std::exception& e) {
    session.reject_message(fmt::format("Input line could not be handled: {}", e.what()));
    return true;
  }
}

}  // namespace

int run_converter(int input_fd, StatusWriter& status, size_t max_line_bytes) {
  status.ready();
  ConverterSession session(status);
  LineReader reader(input_fd, max_line_bytes);
  std::string line;
  for (;;) {
    LineReader::Kind kind = reader.next(line, &session.spool());
    if (kind == LineReader::Kind::End) {
      session.abandon();
      break;
    }
    if (kind == LineReader::Kind::TooLong) {
      session.reject_message(
          fmt::format("Input line longer than {} bytes skipped", max_line_bytes));
      continue;
    }
    if (!handle_guarded(session, line)) break;
  }
  return 0;
}

}  // namespace qo::converter
