/*
 * Checks one call from the page's injected bridge and hands it to the command handler. The call is
 * parsed, its shape is checked, then its permission, then its arguments; each failure answers
 * through `reply`, and the handler is not called.
 */
#include "shell/command_bridge.hpp"

#include "app/commands.hpp"

namespace kr {

// Without the "kr" message handler the script defines nothing. invoke turns `cmd` into a string
// and sends {} for undefined args, and __KR__ is frozen and not enumerable.
const std::string_view BRIDGE_SCRIPT = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kr;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const invoke = (cmd, args) =>
    post({cmd: String(cmd), args: args === undefined ? {} : args});
  Object.defineProperty(window, "__KR__", {value: Object.freeze({invoke}), enumerable: false});
})();
)JS";

void dispatch_call(const ShellConfig& config, const CallOrigin& origin,
                   std::string_view message_json, const CommandHandler& handler,
                   const CommandReply& reply) {
  const auto message = parse_json(message_json);
  if (!message || !message->is_object() || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    reply(fail("malformed command call"));
    return;
  }
  const std::string command = (*message)["cmd"].get<std::string>();
  // A missing "args" counts as an empty object; one that is present but not an object is refused.
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  if (!args.is_object()) {
    reply(fail("malformed command call"));
    return;
  }
  // Permission comes before the argument check, so a refused command's arguments are never
  // examined.
  if (!permit_call(config, origin, command)) {
    reply(fail("command " + command + " not allowed"));
    return;
  }
  // A missing argument or one of another type: the command does not run.
  if (auto checked = check_command_args(command, args); !checked) {
    reply(fail(checked.error()));
    return;
  }
  handler(command, args, reply);
}

}  // namespace kr
