#include "converter_session.h"

#include <fmt/format.h>

#include <exception>

namespace qo::converter {

bool ConverterSession::handle_line(std::string_view line, std::string* message) {
  if (state_ == State::Finished) return false;
  auto request = parse_request(line, message);
  if (!request) {
    // Before the init line the system waits for its answer: an unreadable line is that answer.
    if (state_ == State::AwaitingInit) status_.error(request.error());
    if (state_ != State::AwaitingInit) reject_message(request.error());
    return true;
  }
  if (std::holds_alternative<DoneRequest>(*request)) {
    finish();
    return false;
  }
  if (auto* i = std::get_if<InitRequest>(&*request)) init(*i);
  if (auto* bad = std::get_if<InvalidInit>(&*request)) refuse(bad->error);
  if (auto* c = std::get_if<ConvertRequest>(&*request)) convert(std::move(*c), message);
  return true;
}

void ConverterSession::reject_message(std::string_view error) {
  status_.error(error);
  ledger_.begin();
  ledger_.settle(err(std::string(error)));
}

void ConverterSession::init(const InitRequest& request) {
  if (state_ != State::AwaitingInit) {
    status_.error("Init line already received; this one is ignored");
    return;
  }
  auto writer = make_writer(
      request, [this](std::string_view w) { status_.warning(w); }, &ledger_);
  if (!writer) return refuse(writer.error());
  writer_ = std::move(*writer);
  state_ = State::Writing;
  status_.accepted();
}

void ConverterSession::refuse(std::string_view error) {
  if (state_ != State::AwaitingInit) {
    status_.error("Init line already received; this one is ignored");
    return;
  }
  state_ = State::Refused;
  status_.error(error);
}

void ConverterSession::convert(ConvertRequest request, std::string* message) {
  const uint64_t n = ledger_.begin();
  if (state_ == State::AwaitingInit) {
    constexpr std::string_view kEarly = "Convert line before the init line; message skipped";
    status_.error(kEarly);
    return ledger_.settle(err(std::string(kEarly)));
  }
  if (state_ != State::Writing)
    return ledger_.settle(err("Not written: the init line was refused"));
  MessageFacts facts = read_message(std::move(request.message), writer_->reads());
  Status written = writer_->write(request.folder, facts);
  if (message) *message = std::move(facts.raw);
  if (!written) {
    std::string text = fmt::format("Message {} of folder \"{}\" was not written: {}", n,
                                   request.folder, written.error());
    status_.error(text);
    return ledger_.settle(err(std::move(text)));
  }
  ledger_.settle(written);
}

void ConverterSession::finish() {
  if (state_ == State::Finished) return;
  if (state_ == State::Writing)
    if (Status s = writer_->finish(); !s) status_.error(s.error());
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
bool handle_guarded(ConverterSession& session, std::string_view line, std::string& message) {
  try {
    return session.handle_line(line, &message);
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
  std::string message;  // the decoded message of a convert line, its buffer kept from line to line
  for (;;) {
    LineReader::Kind kind = reader.next(line, &message);
    if (kind == LineReader::Kind::End) {
      session.abandon();
      break;
    }
    if (kind == LineReader::Kind::TooLong) {
      session.reject_message(
          fmt::format("Input line longer than {} bytes skipped", max_line_bytes));
      continue;
    }
    if (!handle_guarded(session, line, message)) break;
  }
  return 0;
}

}  // namespace qo::converter
