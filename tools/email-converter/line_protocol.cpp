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

// Input read at a time (a quarter of the pipe the export writes into).
constexpr size_t kChunkBytes = size_t{1} << 18;

// The key whose string value LineReader::next decodes while reading.
constexpr std::string_view kMessageKey = "emlBase64";

// Follows the JSON structure of a line as its bytes arrive and copies them to `line`, except the
// Base64 text of top-level "emlBase64" values, which is decoded into `message` instead. The
// structure is only followed as far as finding those values needs; the line is checked in full
// by the JSON reader afterwards. Whatever is put in place of a value keeps the line exactly as
// valid as it was and its value exactly as readable as Base64:
// - plain Base64 (strict: a length that is a multiple of four, "=" only at the end): "" in the
//   line, the bytes in `message`;
// - Base64 characters in a wrong order or number: "!" (valid JSON, never Base64), the rest of
//   the value, if any, as it stands;
// - any other character (an escape, a quote's neighbours, a control character): from there on the
//   value stays in the line as it stands, behind the re-encoded text of what was decoded before.
class LineScan {
 public:
  LineScan(std::string& line, MessageSpool* message, size_t max_held)
      : line_(line), message_(message), max_held_(max_held) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = diverting_ ? divert(bytes) : copy(bytes);
      fed_ += n;
      bytes.remove_prefix(n);
    }
  }

  // How many bytes of the line are held: all but the Base64 text decoded into a message that went
  // to a file.
  size_t held() const { return fed_ - bytes_in_file_; }
  // Whether the line turned out to need more than `max_held` bytes held.
  bool overlong() const { return overlong_ || held() > max_held_; }

 private:
  // Copies bytes up to and including the quote that opens a value to decode; returns the count.
  size_t copy(std::string_view bytes) {
    size_t i = 0;
    bool divert_next = false;
    for (; i < bytes.size() && !divert_next; ++i) {
      char c = bytes[i];
      if (in_string_) {
        string_char(c);
        continue;
      }
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          break;
        case '"':
          in_string_ = true;
          in_key_ = false;
          if (depth_ == 1 && top_object_ && awaiting_value_ && message_) {
            divert_next = true;
          } else if (depth_ == 1 && top_object_ && expect_key_) {
            in_key_ = true;
            key_plain_ = true;
            key_.clear();
          }
          expect_key_ = false;
          awaiting_value_ = false;
          break;
        case ':':
          awaiting_value_ = depth_ == 1 && key_matches_;
          key_matches_ = false;
          break;
        case ',':
          expect_key_ = depth_ == 1;
          awaiting_value_ = false;
          break;
        case '{':
        case '[':
          if (depth_ == 0 && c == '{') top_object_ = true;
          ++depth_;
          expect_key_ = depth_ == 1 && c == '{';
          awaiting_value_ = false;
          break;
        case '}':
        case ']':
          if (depth_ > 0) --depth_;
          expect_key_ = false;
          awaiting_value_ = false;
          break;
        default:
          awaiting_value_ = false;
          break;
      }
    }
    line_.append(bytes.substr(0, i));
    if (divert_next) {
      in_string_ = false;
      diverting_ = true;
      message_->clear();
      pending_.clear();
    }
    return i;
  }

  void string_char(char c) {
    if (escape_) {
      escape_ = false;
      return;
    }
    if (c == '\\') {
      escape_ = true;
      key_plain_ = false;
    } else if (c == '"') {
      in_string_ = false;
      if (in_key_) key_matches_ = key_plain_ && key_ == kMessageKey;
      in_key_ = false;
    } else if (in_key_ && key_.size() <= kMessageKey.size()) {
      key_ += c;
    }
  }

  // Decodes the Base64 text of a value; returns the count of bytes taken.
  size_t divert(std::string_view bytes) {
    const size_t k = base64::leading_chars(bytes);
    if (!take_base64(bytes.substr(0, k))) {
      not_base64();
      return k;
    }
    if (message_->spilled()) bytes_in_file_ += k;
    if (k == bytes.size()) return k;
    if (bytes[k] == '"') {
      std::optional<std::string> last;
      if (pending_.size() % 4 == 0) last = base64::decode(pending_);
      if (last) {
        message_->append(*last);
        line_ += '"';
      } else {
        line_ += "!\"";
      }
      diverting_ = false;
      return k + 1;
    }
    // Not plain Base64: the value stays in the line from here on, as sent, and all of it is held.
    if (message_->spilled()) bytes_in_file_ = 0;
    if (fed_ + k > max_held_) {
      overlong_ = true;  // not read back from its file
      message_->clear();
      diverting_ = false;
      in_string_ = true;
      return bytes.size();
    }
    auto decoded = message_->take_all();
    if (!decoded) {
      not_base64();  // what was decoded is lost: the value cannot be read
      return k;
    }
    line_ += base64::encode(*decoded);
    line_ += pending_;
    diverting_ = false;
    in_string_ = true;
    return k;
  }

  // Decodes Base64 characters of the value: a group begun in the last part is completed first,
  // then whole groups without padding are decoded straight from `text` (not copied first); the
  // rest waits in `pending_`. False when the text is not Base64 any more.
  bool take_base64(std::string_view text) {
    const size_t top = std::min(text.size(), (4 - pending_.size() % 4) % 4);
    pending_.append(text.substr(0, top));
    text.remove_prefix(top);
    if (!decode_whole_groups()) return false;
    if (pending_.empty()) {
      const std::string_view groups = text.substr(0, text.size() / 4 * 4);
      if (!groups.empty() && groups.find('=') == std::string_view::npos) {
        auto bytes = base64::decode(groups);
        if (!bytes) return false;
        message_->append(*bytes);
        text.remove_prefix(groups.size());
      }
    }
    pending_.append(text);
    return decode_whole_groups();
  }

  // Decodes the whole groups of four held, but keeps a group ending in padding until the value
  // ends (only the last group may hold padding). False when the text is not Base64 any more.
  bool decode_whole_groups() {
    size_t whole = pending_.size() / 4 * 4;
    size_t pad = pending_.find('=');
    if (pad != std::string::npos && pad < whole) {
      size_t group = pad / 4 * 4;
      if (group + 4 != pending_.size()) return false;
      whole = group;
    }
    if (whole == 0) return true;
    auto bytes = base64::decode(std::string_view(pending_).substr(0, whole));
    if (!bytes) return false;
    message_->append(*bytes);
    pending_.erase(0, whole);
    return true;
  }

  // The value can no longer be Base64: "!" says so, the rest of it is copied as it stands.
  void not_base64() {
    line_ += '!';
    message_->clear();
    diverting_ = false;
    in_string_ = true;
  }

  std::string& line_;
  MessageSpool* message_;
  size_t depth_ = 0;
  bool top_object_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool expect_key_ = false;
  bool in_key_ = false;
  bool key_plain_ = false;
  bool key_matches_ = false;
  bool awaiting_value_ = false;
  bool diverting_ = false;
  std::string key_;
  std::string pending_;  // Base64 characters not decoded yet
  size_t max_held_;
  size_t fed_ = 0;            // bytes of the line taken so far
  size_t bytes_in_file_ = 0;  // of those, Base64 text decoded into a file
  bool overlong_ = false;
};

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

Result<Request> read_convert(json& obj, std::string* decoded) {
  for (const char* key : {"emlBase64", "folder"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
      return err(fmt::format("Invalid convert line: \"{}\" must be a text", key));
  }
  ConvertRequest convert;
  convert.folder = obj["folder"].get<std::string>();
  if (auto it = obj.find("inDoubt"); it != obj.end()) {
    if (!it->is_boolean()) return err("Invalid convert line: \"inDoubt\" must be true or false");
    convert.in_doubt = it->get<bool>();
  }
  std::string& base64 = obj["emlBase64"].get_ref<std::string&>();
  if (base64.empty() && decoded) {
    convert.message = std::move(*decoded);
    return Request{std::move(convert)};
  }
  auto message = base64::decode(base64);
  if (!message) return err("Invalid convert line: \"emlBase64\" is not Base64");
  convert.message = std::move(*message);
  return Request{std::move(convert)};
}

}  // namespace

Result<Request> parse_request(std::string_view line, std::string* message) {
  json obj = parse_json_value(line).value_or(nullptr);
  if (!obj.is_object()) return err("Invalid input line: not a JSON object");
  auto action = obj.find("action");
  if (action == obj.end() || !action->is_string())
    return err("Invalid input line: \"action\" must be a text");
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "init") return read_init(obj);
  if (name == "convert") return read_convert(obj, message);
  if (name == "done") return Request{DoneRequest{}};
  return err("Invalid input line: unknown action");
}

LineReader::LineReader(int fd, size_t max_bytes)
    : fd_(fd), max_bytes_(max_bytes), chunk_(std::make_unique<char[]>(kChunkBytes)) {}

// Reads the next chunk of input; false at the end of input or on a read error.
bool LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, chunk_.get(), kChunkBytes);
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

LineReader::Kind LineReader::next(std::string& line, std::string* message) {
  if (!message) return next(line, static_cast<MessageSpool*>(nullptr));
  MessageSpool spool;  // never spills
  std::swap(spool.memory(), *message);
  Kind kind = next(line, &spool);
  std::swap(spool.memory(), *message);
  return kind;
}

LineReader::Kind LineReader::next(std::string& line, MessageSpool* message) {
  line.clear();
  if (message) message->clear();
  LineScan scan(line, message, max_bytes_);
  bool any = false;
  bool too_long = false;
  bool ended = false;
  while (!ended) {
    if (pos_ == end_ && !fill()) break;
    any = true;
    std::string_view bytes(chunk_.get() + pos_, end_ - pos_);
    size_t nl = bytes.find('\n');
    ended = nl != std::string_view::npos;
    if (ended) bytes = bytes.substr(0, nl);
    pos_ += bytes.size() + (ended ? 1 : 0);
    if (too_long) continue;
    scan.feed(bytes);
    if (scan.overlong()) {
      // Drop what is held of an overlong line; its LF ends it later.
      too_long = true;
      line.clear();
      if (message) message->clear();
    }
  }
  if (too_long) return Kind::TooLong;
  if (!any) return Kind::End;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Kind::Line;
}

void StatusWriter::ready() { line("ready", nullptr); }
void StatusWriter::error(std::string_view message) { line("error", &message); }
void StatusWriter::warning(std::string_view message) { line("warning", &message); }

void StatusWriter::accepted() { line("accepted", nullptr); }

void StatusWriter::message_written(uint64_t seq) {
  const Count counts[] = {{"seq", seq}};
  line("written", nullptr, counts);
}

void StatusWriter::message_held(uint64_t seq) {
  const Count counts[] = {{"seq", seq}};
  line("held", nullptr, counts);
}

void StatusWriter::message_failed(uint64_t seq, std::string_view message) {
  const Count counts[] = {{"seq", seq}};
  line("failed", &message, counts);
}

void StatusWriter::finished(uint64_t written, uint64_t failed, uint64_t left_out) {
  const Count counts[] = {{"written", written}, {"failed", failed}, {"leftOut", left_out}};
  line("finished", nullptr, std::span(counts).first(left_out > 0 ? 3 : 2));
}

void StatusWriter::line(std::string_view status, const std::string_view* message,
                        std::span<const Count> counts) {
  JsonWriter w;
  w.begin_object().key("status").string(status);
  for (const Count& c : counts) w.key(c.key).unsigned_int(c.value);
  if (message) w.key("message").string(utf8::is_valid(*message) ? *message : "(unreadable text)");
  w.end_object();
  std::string text = std::move(w).take();
  text += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace qo::converter
