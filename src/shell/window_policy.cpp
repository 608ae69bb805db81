#include "shell/window_policy.hpp"

#include "build_settings.hpp"
#include "core/app_state.hpp"

namespace kr {

bool allow_navigation(std::string_view address) { return address == SETUP_URL; }

std::string ui_lang(AppState& app) {
  const std::string lang = app.config.with_lock([](const Config& c) { return c.lang; });
  return lang == "en" ? "en" : "vi";
}

std::vector<TrayMenuEntry> tray_menu_entries(std::string_view lang) {
  const bool en = lang == "en";
  return {
      {"show", en ? "Open settings" : "Mở cài đặt", false},
      {"chart", en ? "Open Kestrova Chart" : "Mở Kestrova Chart", false},
      {"", "", true},
      {"quit", en ? "Quit (stop the data)" : "Thoát (ngừng lấy dữ liệu)", false},
  };
}

std::string chart_address(const std::optional<std::string>& chart_url_var, std::string_view token) {
  std::string address;
  if (chart_url_var && chart_url_var->size() >= 17 &&
      (chart_url_var->starts_with("http://localhost:") ||
       chart_url_var->starts_with("http://127.0.0.1:"))) {
    address = *chart_url_var;
  } else {
    address = std::string(settings::CHART_ORIGIN) + "/";
  }
  address += "#bridge=";
  address += token;
  return address;
}

}  // namespace kr
