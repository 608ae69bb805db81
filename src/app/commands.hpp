// The nine commands of the setup page, the status record it asks for every 1.5 s, and the
// ways the commands and the restore build their sources.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/autostart.hpp"
#include "app/desktop_shell.hpp"
#include "core/json.hpp"
#include "core/task_pool.hpp"
#include "exness/exness_client.hpp"
#include "mt5/mcp_client.hpp"
#include "platform/result.hpp"

namespace kr {

inline constexpr std::string_view UNKNOWN_SOURCE = "unknown source";
inline constexpr std::string_view NO_MT5_KEY =
    "Không thấy key của MT5 trong đoạn đã dán: bấm Copy trong thẻ MCP rồi dán lại cả đoạn. / "
    "No MT5 key found in what you pasted: click Copy in the MCP tab and paste all of it.";
inline constexpr std::string_view MISSING_EXNESS_KEY =
    "Thiếu API key hoặc private key. / The API key or the private key is missing.";

struct OpenLink {
  std::string_view key;
  std::string_view address;
};
// The documentation and sign-up pages the page may open, in lookup order.
extern const std::array<OpenLink, 3> OPEN_LINKS;

// One argument of a command as the page's script names it, and its JSON type.
struct CommandArg {
  std::string_view name;
  Json::value_t type;
};
// The arguments a command reads, in reading order; none for a name that is not one of
// the nine.
std::optional<std::span<const CommandArg>> command_args(std::string_view command);

// The shell's refusal of a call whose arguments are missing or of another JSON type.
Result<void> check_command_args(std::string_view command, const Json& args);

// How the commands and the restore build sources. The program's reach the real terminal
// and broker; tests point them at their peers.
struct SourceFactory {
  std::function<Result<std::unique_ptr<Mt5Client>>(std::string url, std::string key)> mt5_client;
  std::function<ExnessOptions()> exness_options;
};
SourceFactory default_source_factory();

// {"error": text, "ok": false} for an error; a value unchanged.
Json command_result(const Result<Json>& result);

// The per-source object of the status record: from the first source of `id` in
// `sources`, or {"saved": false}.
Json source_status(std::string_view id, const std::vector<SourceHandle>& sources,
                   const MarketStatus& markets);

// The status record without "autostart".
Json status(AppState& app);

// Each command's work, without the shell's part (the argument check and the answer).
// The connects block on the network; the others return at once (bar the settings save).
class Commands {
 public:
  Commands(SourceFactory sources, AutostartSystem autostart = process_autostart_system())
      : sources_(std::move(sources)), autostart_(std::move(autostart)) {}

  Result<Json> remove(AppState& app, std::string_view id);
  Result<Json> set_lang(AppState& app, DesktopShell& shell, std::string_view lang);
  Json status_command(AppState& app);
  Json autostart(bool on);
  Result<Json> connect_mt5(AppState& app, std::string_view text);
  Result<Json> connect_exness(AppState& app, std::string_view account, std::string_view api_key,
                              std::string_view private_key, std::string_view gateway);

  const SourceFactory& sources() const { return sources_; }

  // The saved sources that do not run, restored as at start-up (MT5 first, each with its
  // market-list loader): for keys that the login keyring kept locked at start-up. Blocks
  // on nothing but the settings and the keyring's answers.
  void restore_saved(const AppStateHandle& app);

 private:
  // Held by a connect from its settings save to its registration, and by remove, so
  // that the saved key and the running source of one id always change together. Taken
  // before any of the shared locks (and never while one is held), never across a network
  // call of its own; it may wait for `mt5_source` while the loader asks the terminal.
  std::mutex& commit_lock(std::string_view id) {
    return id == "mt5" ? mt5_commit_ : exness_commit_;
  }

  SourceFactory sources_;
  AutostartSystem autostart_;
  std::mutex mt5_commit_;
  std::mutex exness_commit_;
};

// What the command handler runs with. `app` gives the program's state (the published
// cell in the program); `shell` outlives the handler.
struct CommandContext {
  std::function<AppStateHandle()> app = app_state_handle;
  DesktopShell* shell = nullptr;
  std::shared_ptr<Commands> commands;
  std::shared_ptr<TaskPool> pool;  // where the two connects run
};

// The shell's command handler: the seven quick commands answer before it returns; the
// connects run on the pool and answer on the main thread through the shell. Never throws.
void handle_invoke(const CommandContext& context, const std::string& command, const Json& args,
                   const CommandReply& reply);

CommandHandler make_command_handler(CommandContext context);

// How many connects may block at once.
inline constexpr std::size_t CONNECT_WORKERS = 4;

}  // namespace kr
