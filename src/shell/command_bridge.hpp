// The page's command calls: the message the injected bridge sends, the permission check
// and the hand-over to the program's command handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/shell_config.hpp"

namespace kr {

// Called exactly once per call: a value resolves the page's promise, an error text
// rejects it.
using CommandReply = std::function<void(Result<Json>)>;

// The program's command handler: runs on the main thread; may keep `reply` and answer
// later (from the main thread).
using CommandHandler =
    std::function<void(const std::string& command, const Json& args, CommandReply reply)>;

// The bridge's message: {"cmd": name, "args": object}. Refuses (through `reply`) a
// malformed message or a call the permission list does not grant; the handler never
// sees those.
void dispatch_call(const ShellConfig& config, const CallOrigin& origin,
                   std::string_view message_json, const CommandHandler& handler,
                   const CommandReply& reply);

// The script put into the top frame of the setup window before the page's own: it
// exposes window.__KR__.invoke(command, args) -> Promise.
extern const std::string_view BRIDGE_SCRIPT;

inline constexpr std::string_view BRIDGE_HANDLER_NAME = "kr";

}  // namespace kr
