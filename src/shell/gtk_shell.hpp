// The desktop shell on GTK 3, WebKitGTK and Ayatana AppIndicator: the setup window with
// its webview, the "kr" scheme, the command bridge, the tray icon and its menu.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop_shell.hpp"
#include "app/startup.hpp"
#include "platform/result.hpp"

namespace kr {

// The shell the program runs with, for the whole process.
DesktopShell& gtk_desktop_shell();

// A modal information box titled "Kestrova Bridge"; the text on standard error when no
// display can be opened.
void show_message(std::string_view text);

// Turns WebKit's memory-pressure monitor off for this process, unless the user's
// environment already says what it should do. The monitor wakes every 5 s all day to read
// the system's memory figures so that big pages can shed memory; the setup page is a few
// static cards. It changes the environment, so call it before any thread starts.
void quiet_webkit_memory_monitor();

// Opens an address with the desktop's default handler; the result is ignored. The program
// started for it does not inherit the switch set by quiet_webkit_memory_monitor.
void shell_open(std::string_view text);

// The chart page in the default browser, with the page token.
void open_chart();

// Runs `task` on the main thread from the event loop; callable from any thread.
void post_to_main(std::function<void()> task);

// Builds the shell (opening the display) and runs the setup hook.
Result<void> build_shell(ShellLaunch launch);

// The window "main"; nullptr before the shell is built.
GtkWindow* setup_window();
WebKitWebView* setup_webview();

// The tray menu currently on the tray icon.
GtkMenu* current_tray_menu();

// A new menu in the current language, or the toolkit's error.
Result<GtkMenu*> build_tray_menu();
// Puts `menu` on the tray icon "main" in place of the old one.
void set_tray_menu(GtkMenu* menu);

void show_setup_window();
void on_tray_menu(std::string_view id);

// How many new-window requests the page made (all refused), and how many navigations
// were refused; for the program's own diagnostics and tests.
int refused_new_windows();
int refused_navigations();

}  // namespace kr
