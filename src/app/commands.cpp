/*
 * Dispatches the page's commands by name and carries out those that change sources or settings.
 * handle_invoke checks the arguments against the COMMANDS table, then runs the handler with a Call
 * bundling context, state, arguments and reply; the two connects run on the worker pool and post
 * their answer back to the main thread. Connects and removes of one source id are serialised by
 * that id's commit lock, which restore_saved also takes. The connects do their network work before
 * the commit lock and the settings lock are taken.
 */
#include "app/commands.hpp"

#include "app/restore.hpp"
#include "build_settings.hpp"
#include "core/encoding.hpp"
#include "core/quote_pages.hpp"
#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "mt5/mt5_credentials.hpp"
#include "mt5/mt5_poll.hpp"
#include "mt5/mt5_source.hpp"
#include "platform/secret_text.hpp"
#include "server/page_list.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"

namespace kr {

namespace {

using enum Json::value_t;

// Only the two argument types the table uses are named; any other type would read as "a string".
const char* type_name(Json::value_t type) { return type == boolean ? "a boolean" : "a string"; }

// Argument `name`, already checked to be there with the right type.
const std::string& text_arg(const Json& args, const char* name) {
  return args.find(name)->get_ref<const std::string&>();
}

// Strips the "error: " prefix a source status carries on failure, so "error: down" gives "down";
// any other text gives an empty string.
std::string error_state_text(std::string_view text) {
  return text.starts_with("error: ") ? std::string(text.substr(7)) : std::string();
}

}  // namespace

// The keys the page may pass as open_link's "which" argument, each mapped to an address from the
// build settings.
const std::array<OpenLink, 3> OPEN_LINKS = {{
    {"exness_signup", settings::LINK_EXNESS_SIGNUP},
    {"exness_keys", settings::LINK_EXNESS_KEYS},
    {"mt5_mcp", settings::LINK_MT5_MCP},
}};

namespace {

// One call of a command, its arguments checked: what the handler runs with and where the
// answer goes.
struct Call {
  // All four are references: a Call lives only for one handler run, so a task that outlives it
  // must copy what it needs.
  const CommandContext& context;
  const AppStateHandle& app;
  const Json& args;
  const CommandReply& reply;

  DesktopShell& shell() const { return *context.shell; }
  Commands& commands() const { return *context.commands; }
  const std::string& text(const char* name) const { return text_arg(args, name); }
};

void run_quit(const Call& call) {
  call.reply(Json(nullptr));
  call.shell().quit();
}

void run_remove(const Call& call) {
  call.reply(command_result(call.commands().remove(*call.app, call.text("id"))));
}

void run_status(const Call& call) { call.reply(call.commands().status_command(*call.app)); }

void run_set_lang(const Call& call) {
  call.reply(command_result(call.commands().set_lang(*call.app, call.shell(), call.text("lang"))));
}

void run_autostart(const Call& call) {
  // The "on" argument was checked to be a boolean, so get<bool> does not throw here.
  call.reply(call.commands().autostart(call.args.find("on")->get<bool>()));
}

void run_open_link(const Call& call) {
  const std::string& which = call.text("which");
  // An unknown "which" opens nothing but is still answered with null, not an error.
  for (const auto& link : OPEN_LINKS) {
    if (link.key != which) continue;
    call.shell().open(link.address);
    break;
  }
  call.reply(Json(nullptr));
}

void run_open_chart(const Call& call) {
  call.shell().open_chart();
  call.reply(Json(nullptr));
}

// The connects' work on a worker, the answer back on the main thread.
void answer_from_pool(const Call& call, std::function<Result<Json>()> work) {
  // The shell pointer is copied out because the Call's references end when the handler returns.
  DesktopShell* target = call.context.shell;
  // A copy of its own (not of the const reference) so that it can move on below.
  call.context.pool->post(
      [work = std::move(work), reply = CommandReply(call.reply), target]() mutable {
        // Starts as a failure so that an answer is posted even when work throws; an exception's
        // message is appended to the text.
        Result<Json> result = fail("command failed");
        try {
          result = work();
        } catch (const std::exception& e) {
          result = fail(std::string("command failed: ") + e.what());
        }
        // The reply goes with the answer: its last reference (the page's call, the toolkit's
        // objects) is dropped on the main thread, never here.
        target->post_to_main(
            [reply = std::move(reply), answer = command_result(result)] { reply(answer); });
      });
}

// The connects' copies of their arguments hold keys: wiped when the task is dropped.
SecretText secret_arg(const Call& call, const char* name) { return SecretText(call.text(name)); }

void run_connect_mt5(const Call& call) {
  answer_from_pool(
      call, [owner = call.context.commands, app = call.app, text = secret_arg(call, "text")] {
        return owner->connect_mt5(*app, text.text());
      });
}

void run_connect_exness(const Call& call) {
  answer_from_pool(
      call, [owner = call.context.commands, app = call.app, account = secret_arg(call, "account"),
             api_key = secret_arg(call, "apiKey"), private_key = secret_arg(call, "privateKey"),
             gateway = secret_arg(call, "gateway")] {
        return owner->connect_exness(*app, account.text(), api_key.text(), private_key.text(),
                                     gateway.text());
      });
}

// The nine commands: each one's name, the arguments it reads (in reading order) and its
// handler. Every handler but the two connects' answers before it returns.
struct Command {
  std::string_view name;
  std::span<const CommandArg> args;
  void (*run)(const Call&);
};
constexpr CommandArg REMOVE_ARGS[] = {{"id", string}};
constexpr CommandArg SET_LANG_ARGS[] = {{"lang", string}};
constexpr CommandArg AUTOSTART_ARGS[] = {{"on", boolean}};
constexpr CommandArg OPEN_LINK_ARGS[] = {{"which", string}};
constexpr CommandArg CONNECT_MT5_ARGS[] = {{"text", string}};
constexpr CommandArg CONNECT_EXNESS_ARGS[] = {
    {"account", string}, {"apiKey", string}, {"privateKey", string}, {"gateway", string}};
// A name not in this table is refused by check_command_args before any handler runs.
constexpr Command COMMANDS[] = {
    {"quit", {}, run_quit},
    {"remove", REMOVE_ARGS, run_remove},
    {"status", {}, run_status},
    {"set_lang", SET_LANG_ARGS, run_set_lang},
    {"autostart", AUTOSTART_ARGS, run_autostart},
    {"open_link", OPEN_LINK_ARGS, run_open_link},
    {"open_chart", {}, run_open_chart},
    {"connect_mt5", CONNECT_MT5_ARGS, run_connect_mt5},
    {"connect_exness", CONNECT_EXNESS_ARGS, run_connect_exness},
};

const Command* find_command(std::string_view name) {
  for (const auto& command : COMMANDS)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

std::optional<std::span<const CommandArg>> command_args(std::string_view command) {
  if (const Command* found = find_command(command)) return found->args;
  return std::nullopt;
}

// Checks each wanted argument in table order and reports only the first problem; extra arguments
// are ignored. A non-object args misses every argument, so "remove" with [] fails with "command
// remove: argument id is missing", while commands with no arguments accept any args.
Result<void> check_command_args(std::string_view command, const Json& args) {
  const auto wanted = command_args(command);
  if (!wanted) return fail("unknown command " + std::string(command));
  for (const auto& arg : *wanted) {
    const std::string name(arg.name);
    const auto it = args.is_object() ? args.find(name) : args.end();
    if (it == args.end())
      return fail("command " + std::string(command) + ": argument " + name + " is missing");
    if (it->type() != arg.type)
      return fail("command " + std::string(command) + ": argument " + name + " must be " +
                  type_name(arg.type));
  }
  return {};
}

// Each connect asks the factory afresh, so every connect gets its own client or options.
SourceFactory default_source_factory() {
  return {
      .mt5_client =
          [](std::string url, std::string key) {
            return Mt5Client::create(std::move(url), std::move(key));
          },
      .exness_options = [] { return ExnessOptions{}; },
  };
}

// A success passes through unchanged; a failure becomes {"error": text, "ok": false}.
Json command_result(const Result<Json>& result) {
  if (result) return *result;
  return Json{{"error", result.error()}, {"ok", false}};
}

// An id missing from the registry gives only {"saved": false}. A registered source with no market
// record reports the default MarketInfo; an error status reports state "error" with the message
// under "error", any other status is the state itself with an empty error.
Json source_status(std::string_view id, const std::vector<SourceHandle>& sources,
                   const MarketStatus& markets) {
  for (const auto& source : sources) {
    if (source->id() != id) continue;
    const std::string text = source->status();
    const bool is_error = text.starts_with("error: ");
    const auto it = markets.find(id);
    const MarketInfo info = it == markets.end() ? MarketInfo{} : it->second;
    return Json{{"error", error_state_text(text)},
                {"markets", info.markets},
                {"saved", true},
                {"state", is_error ? std::string("error") : text},
                {"trade_allowed", info.trade_allowed}};
  }
  return Json{{"saved", false}};
}

Json status(AppState& app) {
  // Each lock is taken, read and released before the next: never two at once.
  const auto sources = snapshot_sources(*app.bridge);
  const MarketStatus markets = app.market_status.copy();
  const std::string lang = ui_lang(app);
  const auto port = app.bridge->port;
  // listening is true exactly when no listen error was recorded at the moment of that read.
  const bool listening = !app.listen_error.copy().has_value();
  const auto listen_error = app.listen_error.copy();
  const auto pages = page_count(*app.bridge->pages);
  return Json{{"exness", source_status("exness", sources, markets)},
              {"lang", lang},
              {"listen_error", listen_error ? Json(*listen_error) : Json(nullptr)},
              {"listening", listening},
              {"mt5", source_status("mt5", sources, markets)},
              {"pages", pages},
              {"port", port}};
}

// Unknown ids fail before any lock is taken; when saving fails the method returns before the
// registry, the market record or the held source is touched.
Result<Json> Commands::remove(AppState& app, std::string_view id) {
  if (id != "mt5" && id != "exness") return fail(std::string(UNKNOWN_SOURCE));
  std::lock_guard commit(commit_lock(id));
  auto saved = app.config.with_lock([&](Config& config) {
    (id == "mt5" ? config.mt5 : config.exness).reset();
    return save_config(config, app.data_dir);
  });
  if (!saved) return fail(saved.error());
  app.bridge->sources.remove(id);
  app.market_status.with_lock([&](MarketStatus& status) { status.erase(std::string(id)); });
  if (id == "mt5") {
    // The handle leaves the lock before it is released: a last reference frees the
    // source outside it.
    SourceHandle old = app.mt5_source.with_lock(
        [](SourceHandle& current) { return std::exchange(current, nullptr); });
  }
  return Json{{"ok", true}};
}

// The language is stored in memory and the tray menu rebuilt even when saving fails, so the
// running program follows the choice while the save error is still reported; any text but "en"
// stores "vi".
Result<Json> Commands::set_lang(AppState& app, DesktopShell& shell, std::string_view lang) {
  auto saved = app.config.with_lock([&](Config& config) {
    config.lang = lang == "en" ? "en" : "vi";
    return save_config(config, app.data_dir);
  });
  shell.rebuild_tray_menu();
  if (!saved) return fail(saved.error());
  return Json{{"ok", true}};
}

Json Commands::status_command(AppState& app) {
  Json record = status(app);
  // The autostart flag rereads the entry file on every status call.
  record["autostart"] = autostart_enabled(autostart_);
  return record;
}

Json Commands::autostart(bool on) {
  // "ok" is true whatever happens; "autostart" tells whether the entry is in place afterwards.
  return Json{{"autostart", set_autostart(on, autostart_)}, {"ok", true}};
}

Result<Json> Commands::connect_mt5(AppState& app, std::string_view text) {
  // All the network work first, with no lock held.
  auto credentials = parse_mt5_credentials(text);
  if (!credentials) return fail(std::string(NO_MT5_KEY));
  auto client = sources_.mt5_client(std::move(credentials->url), std::move(credentials->key));
  if (!client) return fail(client.error());
  auto source = Mt5Source::create(std::move(*client));
  // The symbol list proves the key works; it is only counted, then released before the lock is
  // taken.
  auto list = source->symbols();
  if (!list) return fail(list.error());
  const std::size_t markets = list->size();
  list = {};
  // Trading counts as allowed only when the server says true; an unknown answer counts as not
  // allowed.
  const bool trade = source->mt5_trade_allowed() == std::optional<bool>(true);

  std::lock_guard commit(commit_lock("mt5"));
  // Sealed before the settings' lock is taken: the key may first have to come from the
  // login keyring, and the status record the page polls on the main thread takes that lock.
  auto sealed = protect_secret(trim_unicode_space(text));
  if (!sealed) return fail(sealed.error());
  auto saved = app.config.with_lock([&](Config& config) -> Result<void> {
    config.mt5 = std::move(*sealed);
    return save_config(config, app.data_dir);
  });
  if (!saved) return fail(saved.error());
  // Polling starts only after the save has succeeded; the old source is swapped out under the lock
  // and released by old.reset() outside it.
  start_mt5_poll_thread(source, page_list_pages(app.bridge->pages));
  SourceHandle old = app.mt5_source.with_lock(
      [&](SourceHandle& current) { return std::exchange(current, source); });
  old.reset();
  register_mt5_source(app, source, markets, trade);
  return Json{{"markets", markets}, {"ok", true}, {"trade_allowed", trade}};
}

Result<Json> Commands::connect_exness(AppState& app, std::string_view account,
                                      std::string_view api_key, std::string_view private_key,
                                      std::string_view gateway) {
  // Both keys must hold something other than white space, and the private key must parse before
  // any network call; its parse error text goes back to the page as it is. Account and gateway may
  // be empty.
  if (trim_unicode_space(api_key).empty() || trim_unicode_space(private_key).empty())
    return fail(std::string(MISSING_EXNESS_KEY));
  if (auto key = parse_private_key(private_key); !key) return fail(key.error());
  // The running source gets trimmed texts and a normalised gateway, while the sealed record below
  // keeps the texts as typed.
  auto source =
      ExnessSource::create(normalize_gateway(gateway), std::string(trim_unicode_space(account)),
                           std::string(trim_unicode_space(api_key)),
                           std::string(trim_unicode_space(private_key)), sources_.exness_options());
  auto list = source->symbols();
  if (!list) return fail(list.error());
  const std::size_t markets = list->size();
  list = {};

  std::lock_guard commit(commit_lock("exness"));
  // Sealed before the settings' lock is taken, as in connect_mt5.
  Result<std::string> sealed;
  {
    // The key record and its JSON live only inside this block: the record's two key copies are
    // wiped once the JSON is built, and the JSON's SecretText is destroyed at the block's end,
    // after sealing.
    ExnessKey key{std::string(gateway), std::string(account), std::string(api_key),
                  std::string(private_key)};
    const SecretText json(exness_key_to_json(key));
    wipe_text(key.api_key);
    wipe_text(key.private_key);
    sealed = protect_secret(json.text());
  }
  if (!sealed) return fail(sealed.error());
  auto saved = app.config.with_lock([&](Config& config) -> Result<void> {
    config.exness = std::move(*sealed);
    return save_config(config, app.data_dir);
  });
  if (!saved) return fail(saved.error());
  // The thread holds its own copies of the source handle and the page list, so it runs on after
  // this call returns.
  start_detached_thread(
      "the Exness quote thread",
      [source, pages = page_list_pages(app.bridge->pages)] { quote_thread_start(source, pages); });
  register_exness_source(app, source, markets);
  return Json{{"markets", markets}, {"ok", true}};
}

void Commands::restore_saved(const AppStateHandle& app) {
  using Restore = SourceHandle (*)(AppState&, const Config&, const SourceFactory&);
  // Restored in a fixed order, the "mt5" id first; an id whose source is already running is
  // skipped.
  constexpr std::pair<std::string_view, Restore> ORDER[] = {{"mt5", restore_mt5},
                                                            {"exness", restore_exness}};
  for (const auto& [id, restore] : ORDER) {
    // Under the commit lock: a connect or a remove of this id meanwhile comes wholly
    // before or after, so the saved key and the running source stay one pair.
    std::lock_guard commit(commit_lock(id));
    const bool running = std::ranges::any_of(snapshot_sources(*app->bridge),
                                             [&](const SourceHandle& s) { return s->id() == id; });
    if (running) continue;
    // Only this id's saved value is copied out under the settings lock, so restore runs with no
    // settings lock held; a null handle from restore starts no loader.
    Config saved;
    app->config.with_lock([&](const Config& config) {
      (id == "mt5" ? saved.mt5 : saved.exness) = id == "mt5" ? config.mt5 : config.exness;
    });
    if (auto source = restore(*app, saved, sources_)) start_market_loader(source, app);
  }
}

void handle_invoke(const CommandContext& context, const std::string& command, const Json& args,
                   const CommandReply& reply) {
  // Argument errors and exceptions thrown on this thread are both answered through reply as
  // failures.
  try {
    if (auto ok = check_command_args(command, args); !ok) {
      reply(fail(ok.error()));
      return;
    }
    const AppStateHandle app = context.app();
    // find_command cannot return null here, since check_command_args has already found the name.
    find_command(command)->run({context, app, args, reply});
  } catch (const std::exception& e) {
    reply(fail(std::string("command failed: ") + e.what()));
  }
}

CommandHandler make_command_handler(CommandContext context) {
  // The context is moved into the handler and lives as long as it; each call's reply is passed on
  // by reference to the Call.
  return [context = std::move(context)](const std::string& command, const Json& args,
                                        CommandReply reply) {
    handle_invoke(context, command, args, reply);
  };
}

}  // namespace kr
