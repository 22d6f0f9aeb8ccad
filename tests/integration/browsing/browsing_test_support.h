// Shared pieces of the browsing tests: a way to run one browsing command by name with JSON
// arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "browsing/browsing_commands.h"
#include "core/command.h"
#include "recording_app.h"

namespace qo::test {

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
