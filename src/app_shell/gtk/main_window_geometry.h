// The main window's size, place and maximized state: restored from the data folder at start,
// followed while the window moves, and written back shortly after each change and at exit.
#pragma once

#include <gtk/gtk.h>

#include "app_shell/platform/window_state.h"

namespace qo {

class MainWindowGeometry {
 public:
  MainWindowGeometry() = default;
  MainWindowGeometry(const MainWindowGeometry&) = delete;
  MainWindowGeometry& operator=(const MainWindowGeometry&) = delete;

  // Places `main` (not shown yet) as it was left, fitted to the work area it comes back on (at the
  // first start: the initial size, centred), gives it a minimum size that fits the work area of
  // its monitor, and follows it from then on. The object must outlive the window.
  void attach(GtkWindow* main);

  // Writes a change still waiting for its delay now (the program is about to end).
  void flush();

 private:
  void restore();
  void follow();
  void fit_minimum(const ScreenRect& work_area);
  void on_configured();
  void on_state_changed(GdkWindowState changed, GdkWindowState now);
  void save_soon();
  void save_now();

  GtkWindow* main_ = nullptr;
  WindowState state_;
  ScreenRect minimum_;
  guint save_timer_ = 0;
};

}  // namespace qo
