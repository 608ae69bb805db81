// Whether this desktop has a tray that shows the program's icon. Without one, nothing
// could bring a hidden window back or quit the program, so closing the window quits.
#pragma once

#include <string_view>

namespace kr {

inline constexpr std::string_view NO_TRAY_MESSAGE =
    "Máy này không có khay hệ thống để hiện biểu tượng: đóng cửa sổ này thì bridge dừng hẳn. / "
    "No system tray shows the icon on this desktop: closing this window stops the bridge.";

// True when a StatusNotifierItem host is registered with the session bus's watcher, or,
// with no watcher on the bus, when the X screen has an XEmbed tray (the indicator's
// fallback). Asks the bus and the X server afresh; main thread only, once GTK is up.
bool tray_shows_icon();

// True when a StatusNotifierItem watcher is on the session bus, so the indicator is to
// register with it. Main thread only.
bool tray_watcher_on_bus();

// Calls `changed` from the main loop, soon after a tray may have come or gone: the
// watcher's name getting or losing its owner, a signal of the watcher (a host
// registering), a new owner of the XEmbed tray selection or its end. Once, after GTK is up.
void watch_tray(void (*changed)());

}  // namespace kr
