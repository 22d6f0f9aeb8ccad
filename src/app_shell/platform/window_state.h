// Where the main window was: its size, place and maximized state, kept across starts in a small
// file of the data folder, and fitted to the screen it comes back on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "records/result.h"

namespace qo {

// A rectangle in logical pixels (the desktop's scale already applied).
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct WindowState {
  ScreenRect normal;       // place and size when not maximized
  bool maximized = false;  // maximized the last time it was seen
  bool operator==(const WindowState&) const = default;
};

// `app_data_dir`/window-state.json.
std::filesystem::path window_state_path(const std::filesystem::path& app_data_dir);

// The file's text: {"x":..,"y":..,"width":..,"height":..,"maximized":..}.
std::string window_state_text(const WindowState& state);
// The state a file holds; none when it is missing, unreadable, not that form, or its size is not
// positive.
std::optional<WindowState> read_window_state(const std::filesystem::path& file);
// Writes the file whole (a temporary file renamed over it). Error: "cannot write {path}: {OS
// text}".
Status write_window_state(const std::filesystem::path& file, const WindowState& state);

// The smallest size the window may take: `wanted`, made smaller where the work area is smaller
// (a high scale factor on a small screen), so that every part of the window stays on screen.
ScreenRect minimum_size_within(const ScreenRect& work_area, int wanted_width, int wanted_height);

// `saved` fitted to the work area it comes back on: no larger than the area, no smaller than
// `minimum`, and moved so that it lies wholly inside the area.
ScreenRect placed_within(const ScreenRect& saved, const ScreenRect& work_area,
                         const ScreenRect& minimum);

}  // namespace qo
