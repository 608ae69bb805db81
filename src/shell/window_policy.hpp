// What the setup window and the tray decide without the toolkit: which address the
// window may show, the menu's items, the interface language and the chart address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

struct AppState;

inline constexpr std::string_view SETUP_WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_TITLE = "Kestrova Bridge";
// The setup page as the window loads it from the program's own scheme.
inline constexpr std::string_view SETUP_URL = "kr://localhost/setup.html";

// True exactly for SETUP_URL, byte for byte: no query, no fragment, nothing else.
bool allow_navigation(std::string_view address);

// "en" when the settings' language is exactly "en", else "vi".
std::string ui_lang(AppState& app);

struct TrayMenuEntry {
  std::string id;    // empty for the separator
  std::string text;  // empty for the separator
  bool separator = false;
};

// "show", "chart", a separator, "quit", in `lang` ("en" or anything else for "vi").
std::vector<TrayMenuEntry> tray_menu_entries(std::string_view lang);

// KR_BRIDGE_CHART_URL when it starts with "http://localhost:" or "http://127.0.0.1:",
// else the chart origin and "/"; then "#bridge=" and the token.
std::string chart_address(const std::optional<std::string>& chart_url_var, std::string_view token);

}  // namespace kr
