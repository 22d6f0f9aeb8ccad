// The command dispatcher: exact-name lookup in the command table, "at once" commands on the
// calling (event-loop) thread, "task" commands each on a thread of its own, one answer per call.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/command.h"
#include "records/result.h"

namespace qo {

// The answer of one call: the compact JSON text of the reply, or the error text.
using ReplyFn = std::function<void(Result<std::string>)>;

// "command {name} not found".
std::string command_not_found_text(const std::string& name);

// `answer` with its reply text or error text made valid UTF-8 (bytes that are not become U+FFFD,
// utf8::repair): what a page receives is always text it can read.
Result<std::string> with_valid_utf8(Result<std::string> answer);

class Dispatcher {
 public:
  Dispatcher(std::vector<CommandSpec> table, AppContext& ctx);

  // Routes one call. Returns false, without answering, when the name is not in the table (exact,
  // case-sensitive). An "at once" command has answered before this returns; a "task" command
  // answers from its own thread when it ends. A command that throws answers with the exception's
  // text. Every answer passes through with_valid_utf8(). `cancel` becomes the call's
  // CommandCall::cancel (none: one of its own that nothing sets).
  bool dispatch(const std::string& name, nlohmann::json args, const std::string& window,
                ReplyFn reply, std::shared_ptr<ControlByte> cancel = nullptr);

  // dispatch(), answering the not-found error for an unknown name.
  void invoke(const std::string& name, nlohmann::json args, const std::string& window,
              ReplyFn reply, std::shared_ptr<ControlByte> cancel = nullptr);

  bool has(const std::string& name) const { return table_.count(name) != 0; }
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, CommandSpec> table_;
  AppContext& ctx_;
};

}  // namespace qo
