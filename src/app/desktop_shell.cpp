/*
 * Gives the shell its defaults, read from the published state: the tray language and the chart
 * address with the page token. Also gives the process end, which wipes the in-memory key before
 * skipping destructors.
 */
#include "app/desktop_shell.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/app_state.hpp"
#include "build_settings.hpp"
#include "platform/env.hpp"
#include "platform/user_key.hpp"

namespace kr {

std::string program_ui_lang() { return ui_lang(app_state()); }

std::string program_chart_address() {
  const std::string token = app_state().config.with_lock([](const Config& c) { return c.token; });
  return chart_address(env_var("KR_BRIDGE_CHART_URL"), token);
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

void quit_process() {
  // No destructor runs past _Exit: the key kept in memory is wiped here.
  UserKey::of_this_user().forget();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kr
