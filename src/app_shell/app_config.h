// The application's fixed configuration.
#pragma once

namespace qo::config {

inline constexpr const char* kIdentifier = "com.quorvane.ostrevan";
inline constexpr const char* kProductName = "Quorvane-Ostrevan";  // log file, autostart entry
inline constexpr const char* kTitle = "Quorvane Ostrevan";        // window title, tray tooltip
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kUrlScheme = "quorvane-ostrevan";
inline constexpr const char* kAutostartArg = "--autostart";
inline constexpr const char* kDeepLinkEvent = "deep-link://fallback";

#ifdef QO_MAKER_URL_VALUE
inline constexpr const char* kMakerUrl = QO_MAKER_URL_VALUE;
#else
inline constexpr const char* kMakerUrl = "";
#endif

// Log targets of the window shell itself (both kept at Error).
inline constexpr const char* kShellWindowTarget = "window_shell::windowing";
inline constexpr const char* kShellCoreTarget = "window_shell::core";
inline constexpr const char* kLogTarget = "quorvane_ostrevan";

}  // namespace qo::config
