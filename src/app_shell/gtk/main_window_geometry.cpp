#include "app_shell/gtk/main_window_geometry.h"

#include <optional>

#include "app_shell/app_config.h"
#include "app_shell/platform/folders.h"
#include "core/log.h"

namespace qo {
namespace {

// The main window's first size and its minimum (both in logical pixels), and how long after its
// last move or resize its state is written.
constexpr int kMainWidth = 800, kMainHeight = 600;
constexpr int kMainMinWidth = 1000, kMainMinHeight = 700;
constexpr guint kSaveGeometryDelayMs = 500;

// The work area (the monitor less panels and docks) of the monitor at `point`, else of the one
// `widget` is on, else of the primary or first monitor; empty when there is none.
ScreenRect work_area_for(GtkWidget* widget, const std::optional<ScreenRect>& point = std::nullopt) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (point) {
    monitor = gdk_display_get_monitor_at_point(display, point->x + point->width / 2,
                                               point->y + point->height / 2);
  } else if (GdkWindow* gw = gtk_widget_get_window(widget)) {
    monitor = gdk_display_get_monitor_at_window(display, gw);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

}  // namespace

void MainWindowGeometry::attach(GtkWindow* main) {
  main_ = main;
  restore();
  follow();
}

void MainWindowGeometry::flush() {
  if (save_timer_ == 0) return;
  g_source_remove(save_timer_);
  save_timer_ = 0;
  save_now();
}

void MainWindowGeometry::fit_minimum(const ScreenRect& work_area) {
  ScreenRect minimum = minimum_size_within(work_area, kMainMinWidth, kMainMinHeight);
  if (minimum == minimum_) return;
  minimum_ = minimum;
  gtk_widget_set_size_request(GTK_WIDGET(main_), minimum.width, minimum.height);
}

void MainWindowGeometry::restore() {
  std::optional<WindowState> saved;
  if (auto dir = app_data_dir()) saved = read_window_state(window_state_path(*dir));
  const ScreenRect area =
      work_area_for(GTK_WIDGET(main_), saved ? std::optional(saved->normal) : std::nullopt);
  fit_minimum(area);
  if (!saved) {
    // First start: the initial size (the minimum, larger, wins), centred.
    ScreenRect first = placed_within({0, 0, kMainWidth, kMainHeight}, area, minimum_);
    gtk_window_set_default_size(main_, first.width, first.height);
    state_ = {first, false};
    return;
  }
  state_ = {placed_within(saved->normal, area, minimum_), saved->maximized};
  gtk_window_set_position(main_, GTK_WIN_POS_NONE);
  gtk_window_set_default_size(main_, state_.normal.width, state_.normal.height);
  gtk_window_move(main_, state_.normal.x, state_.normal.y);
  if (state_.maximized) gtk_window_maximize(main_);
}

void MainWindowGeometry::follow() {
  g_signal_connect(main_, "configure-event",
                   G_CALLBACK(+[](GtkWindow*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<MainWindowGeometry*>(self)->on_configured();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(main_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<MainWindowGeometry*>(self)->on_state_changed(e->changed_mask,
                                                                              e->new_window_state);
                     return FALSE;
                   }),
                   this);
  // A monitor added, removed or rescaled: the minimum follows the work area.
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(main_)), "monitors-changed",
                   G_CALLBACK(+[](GdkScreen*, gpointer self) {
                     auto* geometry = static_cast<MainWindowGeometry*>(self);
                     geometry->fit_minimum(work_area_for(GTK_WIDGET(geometry->main_)));
                   }),
                   this);
}

void MainWindowGeometry::on_configured() {
  fit_minimum(work_area_for(GTK_WIDGET(main_)));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(main_));
  if (gw == nullptr || !gtk_widget_get_visible(GTK_WIDGET(main_))) return;
  // While maximized the place and size it returns to are kept as they were.
  if (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  ScreenRect now;
  gtk_window_get_position(main_, &now.x, &now.y);
  gtk_window_get_size(main_, &now.width, &now.height);
  if (now == state_.normal) return;
  state_.normal = now;
  save_soon();
}

void MainWindowGeometry::on_state_changed(GdkWindowState changed, GdkWindowState now) {
  // Hiding (the close-to-tray policy) and iconifying say nothing about the maximized state.
  if (!(changed & GDK_WINDOW_STATE_MAXIMIZED) || (now & GDK_WINDOW_STATE_WITHDRAWN)) return;
  state_.maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  save_soon();
}

void MainWindowGeometry::save_soon() {
  if (save_timer_ != 0) g_source_remove(save_timer_);
  save_timer_ = g_timeout_add(
      kSaveGeometryDelayMs,
      +[](gpointer self) -> gboolean {
        auto* geometry = static_cast<MainWindowGeometry*>(self);
        geometry->save_timer_ = 0;
        geometry->save_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindowGeometry::save_now() {
  auto dir = app_data_dir();
  if (!dir) return;
  if (auto st = write_window_state(window_state_path(*dir), state_); !st)
    log_warn(config::kLogTarget, "the window's size and place were not kept: " + st.error());
}

}  // namespace qo
