// Reading a command's arguments: each key by the value readers of the records, each failure
// already worded as the command's error text.
#include "records/command_args.h"

#include <fmt/format.h>

#include "records/json_reader.h"

namespace qo {

namespace {

// Looks `key` up and reads its value with `read`; a missing key (or, when `optional`, a null
// value) gives `absent`.
template <class T, class Read>
Result<T> read_arg(const CommandArgs& args, std::string_view key, Read read) {
  auto v = args.value(key);
  if (!v) return std::move(v).take_error();
  JsonDocument doc = JsonDocument::from_value(**v);
  auto r = read(doc.root(), doc);
  if (!r) return args.invalid(key, r.error());
  return T(std::move(*r));
}

}  // namespace

CommandArgs::CommandArgs(std::string command, nlohmann::json args)
    : command_(std::move(command)), args_(std::move(args)) {}

Error CommandArgs::missing(std::string_view key) const {
  return err(fmt::format("command {} missing required key {}", command_, key));
}

Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return err(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Result<const nlohmann::json*> CommandArgs::value(std::string_view key) const {
  if (!args_.is_object()) return missing(key);
  auto it = args_.find(key);
  if (it == args_.end()) return missing(key);
  return &*it;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return read_arg<std::string>(*this, key, json_read::text);
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  if (!args_.is_object()) return std::optional<std::string>();
  auto it = args_.find(key);
  if (it == args_.end()) return std::optional<std::string>();
  return read_arg<std::optional<std::string>>(*this, key, json_read::optional_text);
}

Result<uint16_t> CommandArgs::u16(std::string_view key) const {
  return read_arg<uint16_t>(*this, key, [](const JsonNode& n, const JsonDocument& doc) {
    return json_read::unsigned_int(n, doc, UINT16_MAX, "u16");
  });
}

Result<uint32_t> CommandArgs::u32(std::string_view key) const {
  return read_arg<uint32_t>(*this, key, json_read::u32);
}

Result<bool> CommandArgs::flag(std::string_view key) const {
  return read_arg<bool>(*this, key, json_read::flag);
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read_arg<std::vector<std::string>>(*this, key, json_read::text_list);
}

}  // namespace qo
