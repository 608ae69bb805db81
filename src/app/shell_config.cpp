#include "app/shell_config.hpp"

#include <algorithm>

#include "build_settings.hpp"

namespace kr {

namespace {

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

ShellConfig shell_context() {
  ShellConfig config;
  config.product_name = "Kestrova Bridge";
  config.version = settings::PRODUCT_VERSION;
  config.identifier = settings::IDENTIFIER;
  config.package_name = "kestrova-bridge-app";
  config.package_description = "Setup window and tray of the Kestrova local data bridge";
  for (const auto command : APP_COMMANDS) {
    config.permissions.push_back(
        {std::string(command), "allow-" + dashed(command), "deny-" + dashed(command)});
    config.grants.push_back({std::string(command), {std::string(SETUP_WINDOW_LABEL)}, true});
  }
  config.default_window_icon = compiled_icons();
  return config;
}

bool permit_call(const ShellConfig& config, const CallOrigin& origin, std::string_view command) {
  // Only the setup page is a page of ours: the scheme serves nothing else a window may
  // show, and the navigation filter keeps the window on exactly that address.
  if (!origin.top_frame) return false;
  for (const auto& grant : config.grants) {
    if (grant.command != command) continue;
    const bool window_ok = std::find(grant.windows.begin(), grant.windows.end(),
                                     origin.window_label) != grant.windows.end();
    const bool page_ok = !grant.local_pages_only || origin.page_uri == SETUP_URL;
    if (window_ok && page_ok) return true;
  }
  return false;
}

}  // namespace kr
