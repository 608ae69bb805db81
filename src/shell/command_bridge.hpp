// The page's command calls: the message the injected bridge sends, the permission check
// and the hand-over to the program's command handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop_shell.hpp"
#include "app/shell_config.hpp"
#include "core/json.hpp"
#include "platform/result.hpp"

namespace kr {

// The bridge's message: {"cmd": name, "args": object}. Refuses (through `reply`) a
// malformed message, a call the permission list does not grant, and a call whose
// arguments are missing or of another type; the handler never sees those.
void dispatch_call(const ShellConfig& config, const CallOrigin& origin,
                   std::string_view message_json, const CommandHandler& handler,
                   const CommandReply& reply);

// The script put into the top frame of the setup window before the page's own: it
// exposes window.__KR__.invoke(command, args) -> Promise.
extern const std::string_view BRIDGE_SCRIPT;

inline constexpr std::string_view BRIDGE_HANDLER_NAME = "kr";

}  // namespace kr
