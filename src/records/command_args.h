// Reading a command's JSON arguments by key and kind. Every failure is already the command's
// error text: "command {cmd} missing required key {key}" or
// "invalid args `{key}` for command `{cmd}`: {reader failure}".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace qo {

class CommandArgs {
 public:
  // `args` is the page's argument object; anything that is not an object counts as no keys.
  CommandArgs(std::string command, nlohmann::json args);

  const std::string& command() const { return command_; }
  const nlohmann::json& raw() const { return args_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<uint16_t> u16(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;

  // The raw value of a required key, for the record value readers (FilterSettings, ScheduledJob).
  Result<const nlohmann::json*> value(std::string_view key) const;

  // The two error texts.
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  nlohmann::json args_;
};

}  // namespace qo
