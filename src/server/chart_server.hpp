// The local chart server: one listener thread on 127.0.0.1, one thread per page.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/result.hpp"
#include "server/server_state.hpp"

namespace kr {

// At most this many connections at once; one beyond is closed at once.
inline constexpr int MAX_CONNECTIONS = 256;
// The pause after a failed accept, so a process out of sockets does not spin.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};
// The longest one wait of a page's thread lasts (for a request, or for its queue).
inline constexpr int PAGE_READ_TIMEOUT_MS = 100;
inline constexpr std::chrono::milliseconds PAGE_READ_TIMEOUT{PAGE_READ_TIMEOUT_MS};
// A page whose socket write has not finished for this long is dropped.
inline constexpr std::chrono::seconds PAGE_WRITE_STALL_LIMIT{10};

// The listener thread's body. Returns only after a bind failure, which it stores in
// app->listen_error; otherwise it accepts connections for the life of the process.
void run_chart_server(ServerStateHandle app);

// The two halves of run_chart_server, apart so that a test can listen on a port the
// system chooses. open_chart_listener gives the socket's error as "<message> (os error N)".
Result<boost::asio::ip::tcp::acceptor> open_chart_listener(boost::asio::io_context& ioc,
                                                           std::uint16_t port);
// Accepts for ever, one detached thread per connection.
[[noreturn]] void accept_pages(boost::asio::ip::tcp::acceptor& acceptor,
                               std::shared_ptr<BridgeState> bridge);

// One connection from its first byte to its end: the handshake, then the page loop.
// Runs on the connection's own thread and io_context, which owns `socket`.
void connection_thread(std::unique_ptr<boost::asio::io_context> ioc,
                       boost::asio::ip::tcp::socket socket, std::shared_ptr<BridgeState> bridge,
                       std::shared_ptr<std::atomic<int>> live_connections);

}  // namespace kr
