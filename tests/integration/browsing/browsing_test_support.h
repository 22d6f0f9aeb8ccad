// Shared pieces of the browsing tests: a headless AppHandle with a chosen Downloads folder and a
// way to run one browsing command by name with JSON arguments.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browsing/browsing_commands.h"
#include "core/command.h"

namespace qo::test {

class TestApp : public AppHandle {
 public:
  std::optional<std::filesystem::path> downloads;

  Status emit(const std::string&, const std::string&) override { return {}; }
  Status notify(const std::string&, const std::string&) override { return {}; }
  Status open_url(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> downloads_dir() const override { return downloads; }
  std::optional<std::filesystem::path> desktop_dir() const override { return std::nullopt; }
  Status show_window(const std::string&, bool) override { return {}; }
  Status hide_window(const std::string&) override { return {}; }
  Status close_window(const std::string&) override { return {}; }
  void exit(int) override {}
};

// Runs the browsing command `name`; the reply text or the error text.
inline Result<std::string> run_browsing(const std::string& name, const nlohmann::json& args,
                                        AppHandle* app = nullptr) {
  AppContext ctx;
  ctx.app = app;
  CommandCall call{ctx, "main"};
  for (const auto& entry : browsing_commands())
    if (entry.name == name) return entry.fn(CommandArgs(name, args), call);
  return err("no such command: " + name);
}

}  // namespace qo::test
