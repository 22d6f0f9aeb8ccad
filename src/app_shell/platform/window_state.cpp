/*
 * Keeps the main window's geometry across starts and fits it back onto the screen.
 * window_state_text and read_window_state are inverses over a one-line JSON object, and
 * write_window_state stores that text with write_file_atomic. A file with any missing, mistyped or
 * out-of-range member is rejected whole; no defaults are filled in. minimum_size_within and
 * placed_within are pure arithmetic, and placed_within takes the minimum as its third argument.
 */
#include "app_shell/platform/window_state.h"

#include <algorithm>

#include "app_shell/platform/desktop_entries.h"
#include "records/json_reader.h"
#include "records/state_file.h"

namespace qo {
namespace {

// Reads an integer member within ±1000000. A missing key, a float, a string or a larger magnitude
// gives none, so the cast to int stays in range.
std::optional<int> int_member(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  const auto v = j[key].get<long long>();
  if (v < -1000000 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::filesystem::path window_state_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "window-state.json";
}

std::string window_state_text(const WindowState& state) {
  nlohmann::json j = {{"x", state.normal.x},
                      {"y", state.normal.y},
                      {"width", state.normal.width},
                      {"height", state.normal.height},
                      {"maximized", state.maximized}};
  // The trailing newline ends the file's single line.
  return j.dump() + "\n";
}

std::optional<WindowState> read_window_state(const std::filesystem::path& file) {
  const StateFileText read = read_state_file(file);
  if (read.kind != StateFileText::Kind::Read) return std::nullopt;
  auto parsed = parse_json_value(read.text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  auto x = int_member(j, "x"), y = int_member(j, "y");
  auto width = int_member(j, "width"), height = int_member(j, "height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  // A numeric 0 or 1 is not taken for maximized; only a JSON boolean passes.
  if (!j.contains("maximized") || !j["maximized"].is_boolean()) return std::nullopt;
  return WindowState{{*x, *y, *width, *height}, j["maximized"].get<bool>()};
}

Status write_window_state(const std::filesystem::path& file, const WindowState& state) {
  return write_file_atomic(file, window_state_text(state));
}

ScreenRect minimum_size_within(const ScreenRect& work_area, int wanted_width, int wanted_height) {
  ScreenRect min{0, 0, wanted_width, wanted_height};
  // A zero or negative work-area side counts as unknown, so the wanted side stays. For example,
  // wanted 1000x700 in a 1280x600 area gives 1000x600.
  if (work_area.width > 0) min.width = std::min(wanted_width, work_area.width);
  if (work_area.height > 0) min.height = std::min(wanted_height, work_area.height);
  return min;
}

ScreenRect placed_within(const ScreenRect& saved, const ScreenRect& work_area,
                         const ScreenRect& minimum) {
  ScreenRect r = saved;
  r.width = std::max(r.width, minimum.width);
  r.height = std::max(r.height, minimum.height);
  // Without a usable work area, only the minimum is applied and the saved place is kept.
  if (work_area.width <= 0 || work_area.height <= 0) return r;
  r.width = std::min(r.width, work_area.width);
  r.height = std::min(r.height, work_area.height);
  // Example: a saved x of 1900 and width of 800, in an area at x 0 that is 1920 wide, gives bounds
  // 0 to 1120, so x becomes 1120.
  r.x = std::clamp(r.x, work_area.x, work_area.x + work_area.width - r.width);
  r.y = std::clamp(r.y, work_area.y, work_area.y + work_area.height - r.height);
  return r;
}

}  // namespace qo
