// quorvane-invoke NAME [ARGS_JSON]: runs one command through the real dispatcher with a headless
// application handle. Prints "EVENT <name> <payload>" for every event as it is emitted, then
// "OK <reply>" (exit 0) or "ERR <text>" (exit 1). The stored scheduled jobs are registered, so the
// scheduling commands work, but none fires in this one-shot process.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_shell/command_table.h"
#include "app_shell/dispatcher.h"
#include "app_shell/headless_app.h"
#include "app_shell/platform/folders.h"
#include "core/log_file.h"

namespace {

std::mutex out_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quorvane-invoke NAME [ARGS_JSON]\n");
    return 2;
  }
  std::string name = argv[1];
  auto args = nlohmann::json::parse(argc == 3 ? argv[2] : "{}", nullptr, false);
  if (args.is_discarded()) {
    std::fprintf(stderr, "quorvane-invoke: ARGS_JSON is not valid JSON\n");
    return 2;
  }
  // Log records go to standard error here, so standard output holds only the protocol lines.
  qo::set_log_stderr(true);
  if (auto dir = qo::log_dir()) (void)qo::open_log_file(*dir, "Quorvane-Ostrevan.log");

  qo::HeadlessApp app([](const std::string& event, const std::string& payload) {
    print_line("EVENT " + event + " " + payload);
  });
  qo::AppContext ctx;
  ctx.app = &app;
  qo::start_scheduled_jobs(ctx, qo::resolve_data_dir(), false);
  qo::Dispatcher dispatcher(qo::command_table(), ctx);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<qo::Result<std::string>> answer;
  dispatcher.invoke(name, std::move(args), "main", [&](qo::Result<std::string> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
  }
  if (answer->ok()) {
    print_line("OK " + answer->value());
  } else {
    std::string text = answer->error();
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    print_line("ERR " + text);
  }
  // Whatever the command left running (a program's reaper, say) is stopped and awaited before
  // the process ends.
  ctx.close();
  return answer->ok() ? 0 : 1;
}
