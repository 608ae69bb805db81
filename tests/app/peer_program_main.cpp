// The program as it ships, with two hooks for the tests that run it as a process:
// - its clients reach the test peers: the MT5 address goes to the simulated terminal's
//   port (KR_TEST_TERMINAL_PORT), and the broker's names resolve to loopback on
//   KR_TEST_BROKER_PORT, trusting only the simulator's authority (KR_TEST_BROKER_CA);
// - once the shell is built it connects to the Unix socket KR_TEST_CONTROL and runs each
//   line it reads (a JSON string: the body of an async function) in the setup page,
//   answering with one line: the JSON of the result, or {"js_error": message}.
// Everything else (start-up, the restore, the commands, the window) is the program's own.
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "app/program.hpp"
#include "app/startup.hpp"
#include "build_settings.hpp"
#include "platform/env.hpp"
#include "shell/gtk_shell.hpp"

namespace kr {
namespace {

SourceFactory peer_factory() {
  const auto terminal_port = env_var("KR_TEST_TERMINAL_PORT");
  const auto broker_port = env_var("KR_TEST_BROKER_PORT");
  const auto broker_ca = env_var("KR_TEST_BROKER_CA");
  SourceFactory factory = default_source_factory();
  if (terminal_port) {
    factory.mt5_client = [port = *terminal_port](std::string url, std::string key) {
      const std::string from = ":22346/";
      if (auto at = url.find(from); at != std::string::npos)
        url.replace(at, from.size(), ":" + port + "/");
      return Mt5Client::create(std::move(url), std::move(key));
    };
  }
  if (broker_port && broker_ca) {
    ExnessOptions options;
    options.network.tls =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    options.network.tls->load_verify_file(*broker_ca);
    options.network.tls->set_verify_mode(boost::asio::ssl::verify_peer);
    options.network.resolver =
        [](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
      const std::string domain = settings::BROKER_API_DOMAIN;
      if (host == domain || host.ends_with("." + domain))
        return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
      return std::nullopt;
    };
    options.network.port = static_cast<std::uint16_t>(std::stoi(*broker_port));
    factory.exness_options = [options] { return options; };
  }
  return factory;
}

// The control line's reader: bytes in, whole lines out.
struct Control {
  int fd = -1;
  std::string pending;
};

void answer(Control* control, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto n = ::write(control->fd, text.data() + at, text.size() - at);
    if (n <= 0) std::_Exit(3);  // the test is gone
    at += static_cast<std::size_t>(n);
  }
}

void run_line(Control* control, const std::string& line) {
  const auto body = parse_json(line);
  if (!body || !body->is_string()) {
    answer(control, R"({"js_error":"not a JSON string"})");
    return;
  }
  webkit_web_view_call_async_javascript_function(
      setup_webview(), body->get<std::string>().c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          answer(static_cast<Control*>(data),
                 to_json_text(Json{{"js_error", error ? error->message : "?"}}));
          if (error) g_error_free(error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        answer(static_cast<Control*>(data), json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      control);
}

gboolean on_control(gint fd, GIOCondition, gpointer data) {
  auto* control = static_cast<Control*>(data);
  char buffer[65536];
  const auto n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) std::_Exit(3);  // the test is gone: so is the program
  control->pending.append(buffer, static_cast<std::size_t>(n));
  for (auto end = control->pending.find('\n'); end != std::string::npos;
       end = control->pending.find('\n')) {
    const std::string line = control->pending.substr(0, end);
    control->pending.erase(0, end + 1);
    run_line(control, line);
  }
  return G_SOURCE_CONTINUE;
}

void connect_control() {
  const auto path = env_var("KR_TEST_CONTROL");
  if (!path) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path->size() >= sizeof address.sun_path) std::_Exit(3);
  path->copy(address.sun_path, path->size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(3);
  g_unix_fd_add(fd, G_IO_IN, on_control, new Control{fd, {}});
}

// The program's shell, plus the control line once the window exists.
class PeerShell final : public DesktopShell {
 public:
  explicit PeerShell(DesktopShell& real) : real_(real) {}
  Result<void> build(ShellLaunch launch) override {
    auto built = real_.build(std::move(launch));
    if (built) connect_control();
    return built;
  }
  void run() override { real_.run(); }
  void show_message(std::string_view text) override { real_.show_message(text); }
  void open(std::string_view address) override { real_.open(address); }
  void open_chart() override { real_.open_chart(); }
  void rebuild_tray_menu() override { real_.rebuild_tray_menu(); }
  [[noreturn]] void quit() override { quit_process(); }
  void post_to_main(std::function<void()> task) override { real_.post_to_main(std::move(task)); }

 private:
  DesktopShell& real_;
};

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  static kr::PeerShell shell(kr::gtk_desktop_shell());
  return kr::run_program(args, kr::process_env(), shell,
                         kr::program_plugins(shell, kr::peer_factory()));
}
