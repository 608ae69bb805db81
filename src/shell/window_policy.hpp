// What the setup window and the tray decide without the toolkit: which address the
// window may show and the menu's items.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_config.hpp"

namespace kr {

// True exactly for SETUP_URL, byte for byte: no query, no fragment, nothing else.
bool allow_navigation(std::string_view address);

struct TrayMenuEntry {
  std::string id;    // empty for the separator
  std::string text;  // empty for the separator
  bool separator = false;
};

// "show", "chart", a separator, "quit", in `lang` ("en" or anything else for "vi").
std::vector<TrayMenuEntry> tray_menu_entries(std::string_view lang);

}  // namespace kr
