// Connection set-up shared by the HTTP and WebSocket clients: asynchronous steps run on
// the caller's thread under a deadline, the host look-up, connecting to one of the
// addresses, and the TLS client settings. Internal to the net layer.
//
// Asio's blocking calls ignore socket time-outs, so every step with a deadline is an
// asynchronous operation on an io_context that the waiting thread owns and runs itself.
// A wait may also be given a stop token: a stop request from any thread then ends it as
// its deadline would. The request's thread only posts an empty handler to the
// io_context (thread-safe, never waits), which wakes the waiting thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/target.hpp"

namespace kr::net {

using DeadlineClock = std::chrono::steady_clock;

// Runs `ioc`'s handlers on this thread until `done()` or `deadline`, or until `stop` is
// requested. False on the deadline or the stop, with the operations still pending: the
// caller ends them or waits for them in a later call.
template <class Done>
bool run_until(boost::asio::io_context& ioc, Done&& done, DeadlineClock::time_point deadline,
               const std::stop_token& stop = {}) {
  // Registered for this wait only, so the io_context outlives it; its destruction waits
  // for a post already under way on the stopping thread.
  const std::stop_callback wake(stop, [&ioc] { boost::asio::post(ioc, [] {}); });
  while (!done()) {
    if (stop.stop_requested() || DeadlineClock::now() >= deadline) return false;
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_until(deadline);
  }
  return true;
}

// One asynchronous step: `start(handler)` begins it; the handler takes the error code
// first. Past the deadline or on a stop request `abort()` ends it (closes the socket) and
// the aborted step is still waited for, so that nothing it refers to goes while it runs.
// On the deadline `timed_out` is then set and the result is `timed_out`; on the stop the
// result is `operation_aborted`.
template <class Start, class Abort>
boost::system::error_code run_step(boost::asio::io_context& ioc, DeadlineClock::time_point deadline,
                                   bool& timed_out, Start&& start, Abort&& abort,
                                   const std::stop_token& stop = {}) {
  bool done = false;
  boost::system::error_code result;
  start([&done, &result](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  const auto finished = [&done] { return done; };
  if (run_until(ioc, finished, deadline, stop)) return result;
  abort();
  run_until(ioc, finished, DeadlineClock::time_point::max());
  if (stop.stop_requested()) return boost::asio::error::operation_aborted;
  timed_out = true;
  return boost::asio::error::timed_out;
}

// The target's addresses: an address literal as it stands, else the injected resolver
// or the system's. The system's look-up ends at the deadline (`timeout`) even when the
// look-up itself goes on; `dns` when nothing was found.
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, TransportError> resolve(
    const Target& target, const Resolver& injected, DeadlineClock::time_point deadline);

// Each address in turn, on a socket opened close-on-exec. The last failure, or
// `timed_out` (with `timed_out` set) when the deadline passed, or `operation_aborted`
// when `stop` was requested.
boost::system::error_code connect_any(boost::asio::io_context& ioc,
                                      boost::asio::ip::tcp::socket& socket,
                                      const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                      DeadlineClock::time_point deadline, bool& timed_out,
                                      const std::stop_token& stop = {});

// Before the handshake: the name as SNI (an address literal is not sent), peer
// verification and the certificate's host-name check. False when SNI cannot be set.
bool set_server_name(SSL* ssl, const std::string& host);
template <class Next>
bool prepare_tls(boost::asio::ssl::stream<Next>& stream, const std::string& host) {
  if (!set_server_name(stream.native_handle(), host)) return false;
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace kr::net
