// The local chart server: one listener thread on 127.0.0.1, which reads every
// connection's request, and one thread per page.
//
// How the program's threads meet (the one place these rules are written down):
// - A connection's socket is read and written by the listener alone until its request
//   has passed its checks, and from then on by its page's thread alone. Other threads
//   reach a page only through its PageQueue.
// - A broadcast (a source thread) builds one frame per quote and puts it on every
//   subscribed page's queue while it holds the page list's `clients` lock; an "unsub"
//   changes the page's set and drops the key's queued pushes under the same lock, so no
//   push of the key is queued after its reply.
// - Every wait of a page thread ends within PAGE_READ_TIMEOUT_MS, and after every wait,
//   woken or not, the thread takes its whole queue and writes it. The wake-ups are
//   eventfds watched edge-triggered and never read: the first put after a take writes the
//   page's eventfd, which ends one wait; a lost wake-up costs at most one read period.
// - Lock order in the page list: `next_id` before `clients` (only a join holds both),
//   `clients` before a page's queue; a page thread takes its queue's lock alone. No
//   socket write, source call or other lock is taken under any of them.
// - The shared records (ServerStatus, AppState): each lock is held only to read or replace
//   its value, never together with another of them or with the registry's lock. The one
//   exception: the market-list loader holds `mt5_source` for a whole trade-permission
//   question to the terminal, so `mt5_source` always comes before the MT5 client's
//   session lock, never the other way round (connect_mt5 and remove of "mt5" wait for it).
// - The registry's write lock is held while sources' id() and stop() are called (both
//   return at once) and across no other source operation. Inside a source, the MCP
//   session lock covers a whole tool call and the Exness request-spacing lock a whole REST
//   exchange; nothing outside the source holds either.
// - A page holds three descriptors: its socket, its epoll set and its queue's eventfd.
//   The listener and every page share one I/O context (only for the WebSocket layer's
//   types: every read and write is the page thread's own, synchronous).
//
// Who gets in. A connection is a handshake from its accept until its request's head has
// passed its checks, when it becomes a page with a thread of its own, or until it is
// closed. The listener's one thread reads every handshake's head as it comes, without
// waiting on any; a head that announces a body is closed at once (a WebSocket upgrade has
// none). At most MAX_HANDSHAKES handshakes and MAX_PAGES pages, all of them within the
// open-file limit less RESERVED_DESCRIPTORS, each counted as the CONNECTION_DESCRIPTORS
// of a page. When a new connection finds no room, the oldest handshake gives way, once it
// has had HANDSHAKE_GRACE; until it has, new connections wait in the listening queue (of
// LISTEN_BACKLOG), and when pages hold all the room, one is closed at once. A handshake
// has HANDSHAKE_READ_TIMEOUT_SECS for its head; a page beyond MAX_PAGES is closed once its
// checks pass; after an accept that fails for want of descriptors or memory the listener
// accepts nothing for ACCEPT_RETRY_PAUSE.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/result.hpp"
#include "server/handshake.hpp"
#include "server/server_status.hpp"

namespace kr {

// The listening socket's queue of connections not yet accepted: room for a crowd of
// local connections beside the pages, so that a page's connection is not dropped there
// and left to the kernel's retransmission a second later. (The kernel caps it at
// net.core.somaxconn, 4096 by default.)
inline constexpr int LISTEN_BACKLOG = 4096;
// The time a connection has for its request's head.
inline constexpr int HANDSHAKE_READ_TIMEOUT_SECS = 5;
// The bounds of who gets in (the rule is above).
inline constexpr std::size_t MAX_PAGES = 256;
inline constexpr std::size_t MAX_HANDSHAKES = 128;
inline constexpr std::size_t CONNECTION_DESCRIPTORS = 3;
// A page sends its request with its connection; this is its moment before a newer
// connection may push it out.
inline constexpr std::chrono::milliseconds HANDSHAKE_GRACE{10};
// Left to the rest of the program: the window, the sources' connections, the settings'
// saves.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;
// The pause after an accept fails for want of descriptors or memory, so that the listener
// does not spin.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};
// The longest one wait of a page's thread lasts (for a request, or for its queue).
inline constexpr int PAGE_READ_TIMEOUT_MS = 100;
// A page whose socket write has not finished for this long is dropped.
inline constexpr std::chrono::seconds PAGE_WRITE_STALL_LIMIT{10};

// The server's bounds; tests shorten them.
struct ServerLimits {
  std::size_t max_pages = MAX_PAGES;
  std::size_t max_handshakes = MAX_HANDSHAKES;
  std::chrono::milliseconds handshake_timeout{HANDSHAKE_READ_TIMEOUT_SECS * 1000};
  std::chrono::milliseconds write_stall_limit = PAGE_WRITE_STALL_LIMIT;
  // The most descriptors the server's connections hold together; 0: the open-file limit
  // less RESERVED_DESCRIPTORS.
  std::size_t max_descriptors = 0;
};

// The listener thread's body. Returns only after a bind failure, which it stores in
// app->listen_error; otherwise it accepts connections for the life of the process.
void run_chart_server(ServerStatusHandle app);

// The two halves of run_chart_server, apart so that a test can listen on a port the
// system chooses. open_chart_listener gives the socket's error as "<message> (os error N)".
Result<boost::asio::ip::tcp::acceptor> open_chart_listener(boost::asio::io_context& ioc,
                                                           std::uint16_t port);
// Accepts for ever, one detached thread per page. The acceptor's I/O context is
// the one every page shares; it is never run.
[[noreturn]] void accept_pages(boost::asio::ip::tcp::acceptor& acceptor,
                               std::shared_ptr<BridgeState> bridge, ServerLimits limits = {});

}  // namespace kr
