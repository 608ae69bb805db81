// The shell's configuration record: the program's identity, its icon and the permission
// list that decides which commands a page may send.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// The setup window: its label, its title and the page it shows from the program's own
// scheme (the only page the commands are granted to).
inline constexpr std::string_view SETUP_WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_TITLE = "Kestrova Bridge";
inline constexpr std::string_view SETUP_URL = "kr://localhost/setup.html";

// The program's own commands, the only ones a page can ever reach.
inline constexpr std::array<std::string_view, 9> APP_COMMANDS = {
    "autostart", "connect_exness", "connect_mt5", "open_chart", "open_link",
    "quit",      "remove",         "set_lang",    "status"};

struct Permission {
  std::string command;
  std::string allow;  // "allow-" + the command with "_" as "-"
  std::string deny;   // "deny-" + the same
};

// One grant per command: allowed for windows with one of these labels, and only for the
// program's own pages.
struct Grant {
  std::string command;
  std::vector<std::string> windows;
  bool local_pages_only = true;
};

struct IconImage {
  int size = 0;
  std::span<const std::uint8_t> png;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<Permission> permissions;
  std::vector<Grant> grants;
  // Sizes 16 to 256 of the program's icon; empty when no icon is compiled in.
  std::vector<IconImage> default_window_icon;
};

ShellConfig shell_context();

// Where a command call comes from, as the shell sees it.
struct CallOrigin {
  std::string_view window_label;
  bool top_frame = false;
  std::string_view page_uri;  // the address the window shows
};

// True when `config` grants `command` to a call from `origin`: a command of the
// program's own, from the top frame of a granted window showing the setup page.
bool permit_call(const ShellConfig& config, const CallOrigin& origin, std::string_view command);

// The compiled-in icon: PNG bytes of each size (16, 24, 32, 48, 64, 128, 256).
std::vector<IconImage> compiled_icons();

}  // namespace kr
