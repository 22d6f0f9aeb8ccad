#include "app_shell/dispatcher.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "app_shell/app_config.h"
#include "core/log.h"
#include "records/utf8.h"

namespace qo {
namespace {

Result<std::string> run_body(const CommandSpec& entry, const std::string& name, nlohmann::json args,
                             AppContext& ctx, const std::string& window,
                             std::shared_ptr<ControlByte> cancel) {
  try {
    CommandArgs reader(name, std::move(args));
    CommandCall call{ctx, window};
    if (cancel) call.cancel = std::move(cancel);
    return entry.fn(reader, call);
  } catch (const nlohmann::json::exception&) {
    // The library's own words may quote the bytes it read last: say it in ours.
    return err(std::string("command ") + name + " failed: a JSON value had an unexpected form");
  } catch (const std::exception& e) {
    return err(std::string("command ") + name + " failed: " + e.what());
  } catch (...) {
    return err(std::string("command ") + name + " failed");
  }
}

}  // namespace

std::string command_not_found_text(const std::string& name) {
  return "command " + name + " not found";
}

Result<std::string> with_valid_utf8(Result<std::string> answer) {
  if (answer.ok()) {
    utf8::repair(answer.value());
    return answer;
  }
  return err(utf8::repaired(answer.error()));
}

Dispatcher::Dispatcher(std::vector<CommandSpec> table, AppContext& ctx) : ctx_(ctx) {
  for (auto& entry : table) {
    std::string name = entry.name;
    table_.insert_or_assign(std::move(name), std::move(entry));
  }
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : table_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

bool Dispatcher::dispatch(const std::string& name, nlohmann::json args, const std::string& window,
                          ReplyFn reply, std::shared_ptr<ControlByte> cancel) {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandSpec& entry = it->second;
  reply = [to_page = std::move(reply)](Result<std::string> answer) {
    to_page(with_valid_utf8(std::move(answer)));
  };
  if (entry.mode == RunMode::AtOnce) {
    reply(run_body(entry, name, std::move(args), ctx_, window, std::move(cancel)));
    return true;
  }
  // Each task gets a thread of its own, owned by the application's task runner: a migration may
  // block for hours and the control commands must still run beside it. At exit the runner sets
  // the call's cancel byte, which ends a body's wait on a peer.
  if (!cancel) cancel = std::make_shared<ControlByte>();
  Status started = ctx_.tasks.start(
      name, cancel,
      [entry, name, args = std::move(args), ctx = &ctx_, window, reply,
       cancel](ControlByte&) mutable {
        reply(run_body(entry, name, std::move(args), *ctx, window, std::move(cancel)));
      });
  if (!started) reply(err("command " + name + " could not be started: " + started.error()));
  return true;
}

void Dispatcher::invoke(const std::string& name, nlohmann::json args, const std::string& window,
                        ReplyFn reply, std::shared_ptr<ControlByte> cancel) {
  if (!dispatch(name, std::move(args), window, reply, std::move(cancel)))
    reply(with_valid_utf8(err(command_not_found_text(name))));
}

}  // namespace qo
