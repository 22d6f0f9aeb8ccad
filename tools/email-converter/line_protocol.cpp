#include "line_protocol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "records/base64.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

using nlohmann::json;

Error bad_init(std::string_view key, std::string_view what) {
  return err(fmt::format("Invalid init line: \"{}\" must be {}", key, what));
}

Status read_text(const json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() && !required) return {};
  if (it == obj.end() || !it->is_string()) return bad_init(key, "a text");
  out = it->get<std::string>();
  return {};
}

Status read_flag(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return bad_init(key, "true or false");
  out = it->get<bool>();
  return {};
}

Status read_size(const json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_number_unsigned())
    return bad_init(key, "a whole number from 0 to 18446744073709551615");
  out = it->get<uint64_t>();
  return {};
}

Result<Request> read_init(const json& obj) {
  InitRequest init;
  for (Status s : {read_text(obj, "format", init.format, true),
                   read_text(obj, "outputPath", init.output_path, true),
                   read_text(obj, "namingConvention", init.naming_convention, false),
                   read_text(obj, "folderName", init.folder_name, false),
                   read_flag(obj, "combineIntoSingleFile", init.combine_into_single_file),
                   read_flag(obj, "splitPstMbox", init.split),
                   read_size(obj, "splitSizeBytes", init.split_size_bytes)})
    if (!s) return Request{InvalidInit{s.error()}};
  return Request{std::move(init)};
}

Result<Request> read_convert(json& obj) {
  for (const char* key : {"emlBase64", "folder"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
      return err(fmt::format("Invalid convert line: \"{}\" must be a text", key));
  }
  ConvertRequest convert;
  convert.folder = obj["folder"].get<std::string>();
  std::string& base64 = obj["emlBase64"].get_ref<std::string&>();
  auto message = base64::decode(base64);
  if (!message) return err("Invalid convert line: \"emlBase64\" is not Base64");
  convert.message = std::move(*message);
  return Request{std::move(convert)};
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  json obj = parse_json_value(line).value_or(nullptr);
  if (!obj.is_object()) return err("Invalid input line: not a JSON object");
  auto action = obj.find("action");
  if (action == obj.end() || !action->is_string())
    return err("Invalid input line: \"action\" must be a text");
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "init") return read_init(obj);
  if (name == "convert") return read_convert(obj);
  if (name == "done") return Request{DoneRequest{}};
  return err("Invalid input line: unknown action");
}

LineReader::LineReader(int fd, size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

// Reads more input into the buffer; false at the end of input or on a read error.
bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

LineReader::Kind LineReader::next(std::string& line) {
  size_t scanned = pos_;
  bool too_long = false;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t begin = pos_;
      pos_ = nl + 1;
      if (too_long || nl - begin > max_bytes_) return Kind::TooLong;
      size_t end = (nl > begin && buffer_[nl - 1] == '\r') ? nl - 1 : nl;
      line.assign(buffer_, begin, end - begin);
      return Kind::Line;
    }
    if (buffer_.size() - pos_ > max_bytes_) {
      // Drop what is held of an overlong line; its LF ends it later.
      too_long = true;
      buffer_.clear();
      pos_ = 0;
    }
    scanned = buffer_.size();
    size_t offset = scanned - pos_;
    if (!fill()) break;
    scanned = pos_ + offset;
  }
  if (too_long) return Kind::TooLong;
  if (pos_ >= buffer_.size()) return Kind::End;
  line.assign(buffer_, pos_, std::string::npos);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pos_ = buffer_.size();
  return Kind::Line;
}

void StatusWriter::ready() { line("ready", nullptr); }
void StatusWriter::error(std::string_view message) { line("error", &message); }
void StatusWriter::warning(std::string_view message) { line("warning", &message); }

void StatusWriter::line(std::string_view status, const std::string_view* message) {
  JsonWriter w;
  w.begin_object().key("status").string(status);
  if (message) w.key("message").string(utf8::is_valid(*message) ? *message : "(unreadable text)");
  w.end_object();
  std::string text = std::move(w).take();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace qo::converter
