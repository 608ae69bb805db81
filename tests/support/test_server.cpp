/*
 * Runs the chart server in-process on a port the system picks, and connects to it as a browser
 * page would. start_test_server opens the listener, then hands it to a detached thread running
 * accept_pages, and returns only once that thread is running. TestPage opens its WebSocket with a
 * chosen Origin header. Its reads are queued without blocking and only make progress while next()
 * drives its own io_context, which gathers each incoming message into an inbox that next() returns
 * from, oldest first. A page must be built after the server is started, from the port the returned
 * state holds.
 */
#include "support/test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <thread>

#include "server/chart_server.hpp"

namespace kr::test {

std::shared_ptr<BridgeState> start_test_server(std::vector<std::string> extra_origins,
                                               ServerLimits limits, pid_t* listener) {
  auto bridge = std::make_shared<BridgeState>();
  bridge->token = TEST_TOKEN;
  bridge->extra_origins = std::move(extra_origins);
  bridge->pages = make_page_list();
  // The concurrency hint is 1. The thread captures ioc so that the context the acceptor was opened
  // on outlives this function.
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  // Port 0 asks the system for a free port, which is read back into bridge->port.
  auto acceptor = open_chart_listener(*ioc, 0);
  if (!acceptor) throw std::runtime_error(acceptor.error());
  bridge->port = acceptor->local_endpoint().port();
  auto shared_acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*acceptor));
  // The caller waits on this promise until the thread runs, and gets its kernel thread id from
  // gettid for the listener out-parameter.
  std::promise<pid_t> started;
  auto thread_id = started.get_future();
  std::thread([ioc, shared_acceptor, bridge, limits, started = std::move(started)]() mutable {
    started.set_value(::gettid());
    accept_pages(*shared_acceptor, bridge, limits);
  }).detach();
  const pid_t id = thread_id.get();
  if (listener) *listener = id;
  return bridge;
}

struct TestPage::Connection {
  // ioc is declared before ws, so it is constructed first and the stream can be bound to it.
  Connection() : ws(ioc) {}

  void start_read() {
    // Each completed read queues the next. The handler captures this, and it only runs inside
    // next(). On any error, including the peer closing, ended is set and reading stops.
    ws.async_read(buffer, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      inbox.push_back(boost::beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      start_read();
    });
  }

  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  bool ended = false;
};

// Connects and handshakes synchronously over loopback, so the constructor returns with the
// WebSocket open or throws.
TestPage::TestPage(std::uint16_t port, std::string origin)
    : connection_(std::make_unique<Connection>()) {
  namespace asio = boost::asio;
  auto& ws = connection_->ws;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  ws.next_layer().connect(ep);
  // The decorator puts the given Origin on the handshake request, which is how a page from any
  // origin can be imitated.
  ws.set_option(boost::beast::websocket::stream_base::decorator(
      [origin](boost::beast::websocket::request_type& req) {
        req.set(boost::beast::http::field::origin, origin);
      }));
  ws.handshake("127.0.0.1:" + std::to_string(port), page_target());
  // Only queues the first read; nothing is received until next() runs the context.
  connection_->start_read();
}

TestPage::~TestPage() = default;

void TestPage::send(std::string_view text) {
  // The message mode is set on every send, because send_binary switches it to binary.
  connection_->ws.text(true);
  connection_->ws.write(boost::asio::buffer(text.data(), text.size()));
}

void TestPage::send_binary(std::string_view text) {
  connection_->ws.binary(true);
  connection_->ws.write(boost::asio::buffer(text.data(), text.size()));
}

void TestPage::close() {
  boost::beast::error_code ec;
  // Errors from closing are ignored through ec.
  connection_->ws.close(boost::beast::websocket::close_code::normal, ec);
}

std::optional<std::string> TestPage::next(std::chrono::milliseconds wait) {
  auto& c = *connection_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (c.inbox.empty() && !c.ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Runs one handler at a time until a message arrives, the connection ends, or the deadline
    // passes.
    c.ioc.run_one_for(deadline - now);
    // The context stops when it runs out of work, and must be restarted before it can run again.
    if (c.ioc.stopped()) c.ioc.restart();
  }
  if (c.inbox.empty()) return std::nullopt;
  std::string text = std::move(c.inbox.front());
  c.inbox.pop_front();
  return text;
}

std::string TestPage::ask(std::string_view text) {
  send(text);
  // "<nothing>" stands in for no message arriving within next's default wait.
  return next().value_or("<nothing>");
}

bool TestPage::ended() const { return connection_->ended; }

}  // namespace kr::test
