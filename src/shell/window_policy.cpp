/*
 * Holds the decisions that need no toolkit: only the exact setup address may be loaded, and the
 * tray menu is built in English or Vietnamese.
 */
#include "shell/window_policy.hpp"

namespace kr {

bool allow_navigation(std::string_view address) { return address == SETUP_URL; }

std::vector<TrayMenuEntry> tray_menu_entries(std::string_view lang) {
  const bool en = lang == "en";
  return {
      {"show", en ? "Open settings" : "Mở cài đặt", false},
      {"chart", en ? "Open Kestrova Chart" : "Mở Kestrova Chart", false},
      {"", "", true},
      {"quit", en ? "Quit (stop the data)" : "Thoát (ngừng lấy dữ liệu)", false},
  };
}

}  // namespace kr
