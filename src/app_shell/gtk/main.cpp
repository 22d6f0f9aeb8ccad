// The program's entry: logging, single instance, the application context (built on a thread with
// an 8 MiB stack), the windows, the set-up hook, then the event loop until a command or the tray
// ends the program (code 0); the background work is then stopped and awaited. A context that cannot
// be built ends the process with code 101; a second launch whose arguments the running instance did
// not take, with code 1.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_shell/app_config.h"
#include "app_shell/deep_link.h"
#include "app_shell/gtk/gtk_shell.h"
#include "app_shell/pages/embedded_pages.h"
#include "app_shell/platform/folders.h"
#include "app_shell/platform/single_instance.h"
#include "core/log.h"
#include "core/log_file.h"

namespace {

qo::GtkShell* g_shell = nullptr;

// GLib, GTK and WebKit messages join the log under the window shell's two targets.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < n; ++i) {
    std::string key = fields[i].key;
    if (fields[i].length < 0) {
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
  }
  qo::LogLevel lv = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? qo::LogLevel::Error
                    : (level & G_LOG_LEVEL_WARNING)                      ? qo::LogLevel::Warn
                    : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? qo::LogLevel::Info
                                                                         : qo::LogLevel::Debug;
  bool windowing = domain.rfind("Gtk", 0) == 0 || domain.rfind("Gdk", 0) == 0;
  qo::log(lv, windowing ? qo::config::kShellWindowTarget : qo::config::kShellCoreTarget,
          domain.empty() ? message : domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

// The application context: the configuration and the embedded pages it needs.
void* build_context(void* out) {
  bool ok =
      qo::find_page("/index.html") && qo::find_page("/splash.html") && qo::find_page("/logo.png");
  *static_cast<bool*>(out) = ok;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // Logging: Info globally, the window shell's own layers at Error; standard output and the file.
  g_log_set_writer_func(log_writer, nullptr, nullptr);
  qo::set_log_level(qo::config::kShellWindowTarget, qo::LogLevel::Error);
  qo::set_log_level(qo::config::kShellCoreTarget, qo::LogLevel::Error);
  if (auto dir = qo::log_dir()) {
    if (auto st = qo::open_log_file(*dir, std::string(qo::config::kProductName) + ".log"); !st)
      std::fprintf(stderr, "%s\n", st.error().c_str());
  }

  // Single instance: a second launch hands over its arguments and ends with code 0; one whose
  // arguments the running instance did not take ends with code 1 and never runs beside it.
  auto claim = qo::claim_single_instance(
      qo::instance_socket_path(), args, [](std::vector<std::string> forwarded) {
        qo::post_to_main([forwarded = std::move(forwarded)] {
          if (g_shell == nullptr || !g_shell->has_window("main")) {
            std::fprintf(stderr, "fatal: no main window\n");
            std::abort();
          }
          qo::forward_deep_link(*g_shell, forwarded);
        });
      });
  if (!claim.ok()) {
    std::fprintf(stderr, "quorvane-ostrevan: %s\n", claim.error().c_str());
    return 1;
  }
  if (claim->forwarded) return 0;
  if (!claim->unguarded.empty()) qo::log_warn(qo::config::kLogTarget, claim->unguarded);

  // The application context, on a thread with an 8 MiB stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  bool context_ok = false;
  if (pthread_create(&thread, &attr, build_context, &context_ok) != 0) {
    std::fprintf(stderr, "fatal: failed to create a thread with an 8 MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!context_ok) {
    std::fprintf(stderr, "error while creating the application context\n");
    return 101;
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "fatal: the application could not be run: cannot open the display\n");
    return 1;
  }
  auto shell = std::make_unique<qo::GtkShell>(args);
  shell->create_windows();
  g_shell = shell.get();
  shell->setup_app();
  gtk_main();
  int code = shell->exit_code();
  // Stops the run in progress through its control byte and joins every task.
  shell.reset();
  g_shell = nullptr;
  return code;
}
