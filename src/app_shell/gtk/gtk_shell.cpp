#include "app_shell/gtk/gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app_shell/app_config.h"
#include "app_shell/command_table.h"
#include "app_shell/deep_link.h"
#include "app_shell/gtk/bridge_scripts.h"
#include "app_shell/gtk/main_window_geometry.h"
#include "app_shell/gtk/native_dialogs.h"
#include "app_shell/page_navigation.h"
#include "app_shell/pages/embedded_pages.h"
#include "app_shell/pages/page_settings.h"
#include "app_shell/platform/desktop_entries.h"
#include "app_shell/platform/folders.h"
#include "app_shell/platform/process.h"
#include "app_shell/window_commands.h"
#include "core/log.h"
#include "records/json_reader.h"
#include "records/utf8.h"

namespace qo {
namespace {

constexpr const char* kPageScheme = kOwnPageScheme;
constexpr const char* kBridgeWorld = "bridge";
constexpr const char* kHandlerName = "qo";

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Serves the embedded pages; nothing is read from disk.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = find_page(path ? path : "/");
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy follows the endpoint table, so the pages reach exactly the hosts it names.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              page_content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Type", page->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean hide_on_close(GtkWidget* widget, GdkEvent*, gpointer) {
  // Every close request hides the window instead; the program lives on in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

struct MessageContext {
  GtkShell* shell;
  std::string label;
};

void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  mc->shell->on_page_message(mc->label, value, reply);
}

// A page that starts loading replaces the one before it, and a crashed web process takes its page
// with it: the calls that page still waited for are cancelled.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  if (event == WEBKIT_LOAD_STARTED) mc->shell->on_page_gone(mc->label);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  mc->shell->on_page_gone(mc->label);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  return static_cast<GtkShell*>(data)->on_navigation(decision, type) ? TRUE : FALSE;
}

// "invoke NAME" or "service NAME" of a page message, for log lines (never its arguments).
std::string message_title(const nlohmann::json& message) {
  std::string title = "a page message";
  if (message.is_object() && message.contains("name") && message["name"].is_string()) {
    std::string kind = message.contains("kind") && message["kind"].is_string()
                           ? message["kind"].get<std::string>()
                           : std::string("message");
    title = kind + " " + message["name"].get<std::string>();
  }
  return title;
}

// Answers a page message; an answer that cannot go out becomes kReplyUndeliverable and a log line.
void return_answer(WebKitScriptMessageReply* reply, JSCContext* js,
                   const Result<std::string>& answer, const std::string& title) {
  if (!answer.ok()) {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    return;
  }
  JSCValue* v = nullptr;
  // The page parses the answer: it must be one JSON text (which also rules out bytes that are
  // not UTF-8 and NUL, both of which a JavaScript string made from C text would lose).
  if (nlohmann::json::accept(answer.value())) v = jsc_value_new_string(js, answer.value().c_str());
  if (v == nullptr) {
    log_error(config::kLogTarget,
              "the reply to " + title + " could not be delivered: not a JSON text");
    webkit_script_message_reply_return_error_message(reply, kReplyUndeliverable);
    return;
  }
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

struct EventDelivery {
  std::string event;
  std::string label;
};

void on_event_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventDelivery> d(static_cast<EventDelivery*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, &error);
  std::string why;
  if (v == nullptr) {
    why = error != nullptr ? error->message : "the script failed";
  } else if (!jsc_value_is_boolean(v) || !jsc_value_to_boolean(v)) {
    why = "the page has no bridge";
  }
  if (error != nullptr) g_error_free(error);
  if (v != nullptr) g_object_unref(v);
  if (!why.empty())
    log_warn(config::kLogTarget, "the event " + d->event +
                                     " could not be delivered to the window " + d->label + ": " +
                                     utf8::repaired(why));
}

gboolean on_script_message_with_reply(WebKitUserContentManager* m, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  on_script_message(m, value, reply, data);
  return TRUE;
}

void make_transparent(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  if (visual != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
}

GdkPixbuf* load_icon() {
  auto page = find_page("/logo.png");
  if (!page) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(page->bytes.data()),
                          page->bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pix != nullptr) g_object_ref(pix);
  g_object_unref(loader);
  return pix;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

GtkShell::GtkShell(std::vector<std::string> process_args)
    : GtkShell(std::move(process_args), command_table()) {}

GtkShell::GtkShell(std::vector<std::string> process_args, std::vector<CommandSpec> commands)
    : args_(std::move(process_args)) {
  ctx_.app = this;
  dispatcher_ = std::make_unique<Dispatcher>(std::move(commands), ctx_);
  token_ = new_session_token();
  bridge_ = std::make_unique<PageBridge>(*dispatcher_, *this, *this, token_);
}

GtkShell::~GtkShell() {
  // The tasks still running answer pages through the bridge: they end before it goes.
  ctx_.close();
}

GtkWidget* GtkShell::make_window(const std::string& label, const std::string& page,
                                 WebKitWebView* related) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                         kBridgeWorld);
  auto* mc = new MessageContext{this, label};  // lives as long as the window: until exit
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message_with_reply), mc);

  std::string isolated = isolated_bridge_script(token_);
  std::string own = page_bridge_script(token_);
  // Only our own pages get the bridge: a page from anywhere else that ends up in the window (a
  // followed link, a redirect) gets neither script nor session value.
  const std::string own_pages = std::string(kPageScheme) + "://localhost/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* s1 = webkit_user_script_new_for_world(
      isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  WebKitUserScript* s2 =
      webkit_user_script_new(own.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, s1);
  webkit_user_content_manager_add_script(ucm, s2);
  webkit_user_script_unref(s1);
  webkit_user_script_unref(s2);

  // A related view shares the other's web process (and its context): one process to start.
  auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                   ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", ucm, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), mc);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), mc);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), label.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  make_transparent(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  windows_[label] = Window{window, view, label};
  std::string uri = std::string(kPageScheme) + "://localhost/" + page;
  webkit_web_view_load_uri(view, uri.c_str());
  return window;
}

void GtkShell::create_windows() {
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, kPageScheme, serve_page, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);

  if (GdkPixbuf* icon = load_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // The splash first: it is the first picture. main shares its web process.
  GtkWidget* splash = make_window("splash", "splash.html");
  gtk_window_set_default_size(GTK_WINDOW(splash), 410, 230);
  gtk_widget_set_size_request(splash, 410, 230);
  gtk_window_set_resizable(GTK_WINDOW(splash), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(splash), TRUE);
  gtk_widget_show_all(splash);
  GtkWidget* main = make_window("main", "index.html", web_view("splash"));
  gtk_window_set_title(GTK_WINDOW(main), config::kTitle);
  gtk_window_set_resizable(GTK_WINDOW(main), TRUE);
  main_geometry_.attach(GTK_WINDOW(main));
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(main)));  // the window itself stays hidden
}

void GtkShell::setup_app() {
  // 2. Both windows must exist.
  if (!has_window("main") || !has_window("splash")) {
    std::fprintf(stderr, "fatal: the windows main and splash are required\n");
    std::abort();
  }
  // 3.-4. The start-at-login flag, then the start-up task.
  bool at_login = started_at_login(args_);
  Status started = ctx_.tasks.start("the start-up task", [this, at_login](ControlByte& stop) {
    // 1. Start at login and the link handler, written here, off the event loop: the first
    // picture waits for no file flush. A failure is ignored.
    write_desktop_entries();
    run_startup_task(at_login, stop);
  });
  if (!started) log_error(config::kLogTarget, started.error());
}

void GtkShell::write_desktop_entries() {
  auto cfg = config_home();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!cfg || ec) return;
  (void)write_autostart_entry(*cfg, exe);
  if (auto data = data_home()) (void)register_url_scheme(*data, *cfg, exe);
}

namespace {

// What the start-up task waits for: the tray, made on the event loop, or the end of its pause;
// either wait ends early when the application closes.
struct StartupWait {
  std::mutex mu;
  std::condition_variable cv;
  bool built = false, tray_ok = false, stopped = false;

  void wake_on(ControlByte& stop, StopHookRegistration& reg) {
    reg = stop.on_stop([this] {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    });
  }
};

}  // namespace

void GtkShell::run_startup_task(bool at_login, ControlByte& stop) {
  // The cron scheduler with every stored job, in the application data directory.
  start_scheduled_jobs(ctx_, resolve_data_dir(), true);
  auto wait = std::make_shared<StartupWait>();
  StopHookRegistration reg;
  wait->wake_on(stop, reg);
  // The icon file is written here, the indicator made on the event loop. The indicator speaks
  // over the session bus: connecting here (which may even start a bus) keeps that wait off the
  // event loop, where the pages' first requests are served. The indicator finds the connection
  // made; a bus that cannot be reached fails the indicator as before.
  auto icon = write_tray_icon();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  post_to_main([this, wait, icon, bus] {
    bool ok = icon.has_value() && create_tray(*icon);
    if (bus != nullptr) g_object_unref(bus);
    std::lock_guard lock(wait->mu);
    wait->tray_ok = ok;
    wait->built = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->built || wait->stopped; });
  if (wait->stopped) return;
  const bool tray_ok = wait->tray_ok;
  lock.unlock();
  if (!tray_ok) log_error(config::kLogTarget, "the tray icon could not be created");
  if (at_login && tray_ok) {
    (void)close_window("splash");
    return;
  }
  if (at_login) {
    // Without a tray a start at login would leave the program unreachable: show main.
    (void)show_window("main", false);
    (void)close_window("splash");
    return;
  }
  lock.lock();
  if (wait->cv.wait_for(lock, std::chrono::milliseconds(3000), [&] { return wait->stopped; }))
    return;
  lock.unlock();
  (void)show_window("main", false);
  (void)close_window("splash");
}

std::optional<std::filesystem::path> GtkShell::write_tray_icon() {
  auto page = find_page("/logo.png");
  auto dir = app_data_dir();
  if (!page || !dir) return std::nullopt;
  std::filesystem::path icon = *dir / "icons" / "quorvane-ostrevan.png";
  if (!write_file_atomic(icon, page->bytes)) return std::nullopt;
  return icon;
}

bool GtkShell::create_tray(const std::filesystem::path& icon_file) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show Ostrevan");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect_swapped(show, "activate",
                           G_CALLBACK(+[](GtkShell* s) { s->on_tray_menu_event("show"); }), this);
  g_signal_connect_swapped(quit, "activate",
                           G_CALLBACK(+[](GtkShell* s) { s->on_tray_menu_event("quit"); }), this);
  gtk_widget_show_all(menu);

  // The icon by its full path; the indicator's icon-theme search path is left alone.
  std::string icon = icon_file.string();
  AppIndicator* indicator = app_indicator_new(config::kIdentifier, icon.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return false;
  app_indicator_set_title(indicator, config::kTitle);  // the tooltip where the host shows one
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A middle click (the indicator's secondary activation) stands in for the click on the icon.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = indicator;
  tray_ok_ = true;
  return true;
}

void GtkShell::on_tray_menu_event(const std::string& id) {
  if (id == "quit") {
    quit_application(*this);
  } else if (id == "show") {
    (void)show_window("main", true);
  }
}

void GtkShell::on_tray_icon_event() { (void)show_window("main", true); }

GtkWindow* GtkShell::gtk_window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second.window);
}

Status GtkShell::emit(const std::string& event, const std::string& payload_json) {
  // GVariant strings must be UTF-8 and the page parses the payload: repair, then check.
  std::string name = utf8::repaired(event);
  std::string payload = utf8::repaired(payload_json);
  if (!nlohmann::json::accept(payload)) {
    log_error(config::kLogTarget,
              "the event " + name + " could not be delivered: its payload is not a JSON text");
    return err("the event " + name + " could not be delivered: its payload is not a JSON text");
  }
  post_to_main([this, name, payload] {
    for (auto& [label, w] : windows_) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(
          w.view, "return globalThis.__qoDeliver ? __qoDeliver(name, payload) : false;", -1,
          g_variant_builder_end(&b), kBridgeWorld, nullptr, nullptr, on_event_delivered,
          new EventDelivery{name, label});
    }
  });
  return {};
}

Status GtkShell::notify(const std::string& title, const std::string& body) {
  return notifier_.send(title, body);
}

Status GtkShell::open_url(const std::string& url) {
  return spawn_detached(ctx_.tasks, {"xdg-open", url});
}

void GtkShell::show_message(const std::string& title, const std::string& text) {
  post_to_main([this, title, text] {
    GtkWindow* parent = gtk_window(windows_.count("main") ? "main" : "splash");
    GtkWidget* dialog = gtk_message_dialog_new(
        parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(parent)) ? parent : nullptr,
        GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The text (a path, say) can be selected and copied.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* it = children; it != nullptr; it = it->next)
      if (GTK_IS_LABEL(it->data)) gtk_label_set_selectable(GTK_LABEL(it->data), TRUE);
    g_list_free(children);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

std::optional<std::filesystem::path> GtkShell::app_data_dir() const { return qo::app_data_dir(); }
std::optional<std::filesystem::path> GtkShell::log_dir() const { return qo::log_dir(); }
std::optional<std::filesystem::path> GtkShell::downloads_dir() const { return qo::downloads_dir(); }
std::optional<std::filesystem::path> GtkShell::desktop_dir() const { return qo::desktop_dir(); }

Status GtkShell::show_window(const std::string& label, bool focus) {
  if (!has_window(label)) return err("no window " + label);
  post_to_main([this, label, focus] {
    GtkWindow* w = gtk_window(label);
    if (focus) {
      gtk_window_set_focus_on_map(w, TRUE);
      gtk_window_present(w);
    } else {
      gtk_window_set_focus_on_map(w, FALSE);
      gtk_widget_show(GTK_WIDGET(w));
    }
  });
  return {};
}

Status GtkShell::hide_window(const std::string& label) {
  if (!has_window(label)) return err("no window " + label);
  post_to_main([this, label] { gtk_widget_hide(GTK_WIDGET(gtk_window(label))); });
  return {};
}

Status GtkShell::close_window(const std::string& label) {
  if (!has_window(label)) return err("no window " + label);
  // A close request: the close-to-tray policy turns it into a hide.
  post_to_main([this, label] { gtk_window_close(gtk_window(label)); });
  return {};
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  // Posted twice: the answer of the command that asked for the exit is posted right after this
  // call, and goes out first. A window state still waiting to be written is written before.
  post_to_main([this] {
    post_to_main([this] {
      main_geometry_.flush();
      gtk_main_quit();
    });
  });
}

void GtkShell::on_page_message(const std::string& label, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
  // A message counts only while the window shows one of our own pages.
  WebKitWebView* view = web_view(label);
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const std::string own_prefix = std::string(kPageScheme) + "://localhost/";
  if (uri == nullptr || std::string(uri).rfind(own_prefix, 0) != 0) {
    webkit_script_message_reply_return_error_message(reply, kBridgeRefused);
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  // A message nested past the readers' depth limit becomes null, which the bridge refuses.
  nlohmann::json message = parse_json_value(text ? text : "null").value_or(nullptr);
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  std::string title = message_title(message);
  bridge_->handle(label, message, [reply, js, title](Result<std::string> answer) {
    // Every answer goes back on the event-loop thread, exactly once.
    post_to_main([reply, js, title, answer = std::move(answer)] {
      return_answer(reply, js, answer, title);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
}

void GtkShell::on_page_gone(const std::string& label) { bridge_->cancel_window(label); }

bool GtkShell::on_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;  // responses: WebKit's own choice
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool followed =
      new_window ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  const Navigation verdict = navigation_for(address, new_window, followed);
  if (verdict == Navigation::Load) return false;
  webkit_policy_decision_ignore(decision);
  const std::string scheme = address_scheme(address);
  if (verdict == Navigation::HandOver) {
    if (auto st = open_url(address); !st)
      log_warn(config::kLogTarget,
               "a followed " + scheme + " link could not be opened: " + utf8::repaired(st.error()));
  } else {
    log_warn(config::kLogTarget,
             "the window refused to show an address outside its pages (" + scheme + ")");
  }
  return true;
}

void GtkShell::message_dialog(const std::string& window, const nlohmann::json& opts, Done done) {
  show_message_dialog(gtk_window(window), opts, std::move(done));
}

void GtkShell::open_dialog(const std::string& window, const nlohmann::json& opts, Done done) {
  show_file_dialog(gtk_window(window), opts, /*save=*/false, std::move(done));
}

void GtkShell::save_dialog(const std::string& window, const nlohmann::json& opts, Done done) {
  show_file_dialog(gtk_window(window), opts, /*save=*/true, std::move(done));
}

Status GtkShell::window_op(const std::string& window, const std::string& op) {
  GtkWindow* w = gtk_window(window);
  if (w == nullptr) return err("no window " + window);
  if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (op == "close") {
    gtk_window_close(w);
  } else if (op == "startDragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return err("no pointer");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return err("unknown window operation " + op);
  }
  return {};
}

std::vector<std::string> GtkShell::current_deep_links() {
  std::vector<std::string> links;
  const std::string prefix = std::string(config::kUrlScheme) + ":";
  for (size_t i = 1; i < args_.size(); ++i) {
    if (args_[i].rfind(prefix, 0) == 0) links.push_back(args_[i]);
  }
  return links;
}

}  // namespace qo
