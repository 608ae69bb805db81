// The setup page, compiled into the program, and the answers of the "kr" scheme that
// serves it to the setup window.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kr {

// The page bytes (UTF-8, ending with one line feed), the same for the whole run.
extern const std::string SETUP_PAGE;

inline constexpr std::string_view SETUP_CSP =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "img-src data:; connect-src ipc: http://ipc.localhost";

inline constexpr std::string_view SETUP_PATH = "/setup.html";

struct SchemeAnswer {
  int status = 0;
  // Content-Type, Cache-Control, Content-Security-Policy, in this order.
  std::array<std::pair<std::string_view, std::string_view>, 3> headers;
  std::string body;
};

// The script the shell runs in the page to say whether a tray shows the program's icon:
// the page's note on closing the window follows it.
std::string tray_event_script(bool shown);

// The path of a URI: after the scheme and the authority, before any "?" or "#"; "/"
// when the URI has no path.
std::string_view uri_path(std::string_view uri);

// The answer for one request of the scheme, from its URI alone.
SchemeAnswer serve_setup_page(std::string_view uri);

}  // namespace kr
