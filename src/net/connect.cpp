/*
 * Resolves host names and opens TCP connections within a deadline. resolve takes an injected
 * resolver when given and a literal address directly. Otherwise it queues the name on a small
 * process-wide pool of look-up threads, and the caller waits only until its deadline. connect_any
 * tries the resulting endpoints in order with close-on-exec sockets. The TLS helpers set the
 * server name and build a client context that verifies peers against the system's certificates.
 */
#include "net/connect.hpp"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "net/cloexec_socket.hpp"

namespace kr::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::vector<asio::ip::address> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<asio::ip::address> found;
  // A failed look-up gives an empty list, which lookup reports as a DNS error.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      // s_addr is in network byte order, so ntohl converts it before address_v4 takes it.
      found.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (p->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // The scope id is kept so link-local IPv6 addresses stay usable.
      found.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return found;
}

// The system's look-up blocks and cannot be interrupted. Look-ups therefore run on a few
// threads kept for the whole process: a caller waits only until its deadline, a look-up
// whose caller gave up before it began is dropped, and a name server that hangs costs
// no thread per call. Every member is guarded by `mutex_`.
class LookupService {
 public:
  static LookupService& instance() {
    // Never destroyed: a look-up may still be running when the process ends.
    static auto* service = new LookupService;
    return *service;
  }

  std::expected<std::vector<asio::ip::address>, TransportError> lookup(
      const std::string& host, DeadlineClock::time_point deadline) {
    auto job = std::make_shared<Job>();
    job->host = host;
    std::unique_lock lock(mutex_);
    queue_.push_back(job);
    // A thread is added only when the queue outgrows the idle threads, and never beyond four.
    if (queue_.size() > idle_ && threads_ < MAX_THREADS) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // The threads there are (if any) take it, or the deadline ends the wait.
      }
    }
    queued_.notify_one();
    // All callers share one condition variable, so each waits on its own job's done flag.
    if (!finished_.wait_until(lock, deadline, [&] { return job->done; })) {
      // A job not yet taken leaves the queue here. A job already running finishes into the Job
      // that the shared pointer keeps alive, and its result is dropped.
      std::erase(queue_, job);
      return std::unexpected(TransportError::timeout);
    }
    if (job->found.empty()) return std::unexpected(TransportError::dns);
    return std::move(job->found);
  }

 private:
  struct Job {
    std::string host;
    bool done = false;
    std::vector<asio::ip::address> found;
  };
  static constexpr std::size_t MAX_THREADS = 4;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // idle_ counts the threads waiting for a job, which lookup compares with the queue length.
      ++idle_;
      queued_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The lock is dropped for the blocking look-up so other callers and threads can go on.
      lock.unlock();
      auto found = system_lookup(job->host);
      lock.lock();
      job->found = std::move(found);
      job->done = true;
      // notify_all, because every waiting caller must recheck its own job.
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;    // a job was queued
  std::condition_variable finished_;  // a job is done
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

std::expected<std::vector<tcp::endpoint>, TransportError> resolve(
    const Target& target, const Resolver& injected, DeadlineClock::time_point deadline) {
  std::vector<asio::ip::address> addresses;
  // An injected resolver replaces both the literal check and the system look-up.
  if (injected) {
    auto found = injected(target.host);
    if (!found) return std::unexpected(TransportError::dns);
    addresses = std::move(*found);
  } else {
    error_code literal_ec;
    // A literal IPv4 or IPv6 address needs no look-up.
    const auto literal = asio::ip::make_address(target.host, literal_ec);
    if (!literal_ec) {
      addresses.push_back(literal);
    } else {
      auto found = LookupService::instance().lookup(target.host, deadline);
      if (!found) return std::unexpected(found.error());
      addresses = std::move(*found);
    }
  }
  if (addresses.empty()) return std::unexpected(TransportError::dns);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addresses) endpoints.emplace_back(a, target.port);
  return endpoints;
}

error_code connect_any(asio::io_context& ioc, tcp::socket& socket,
                       const std::vector<tcp::endpoint>& endpoints,
                       DeadlineClock::time_point deadline, bool& timed_out,
                       const std::stop_token& stop) {
  // The result stays host_not_found when there are no endpoints.
  error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    // Closing first clears whatever a failed earlier attempt left open.
    socket.close(ignored);
    ec = open_cloexec(socket, endpoint.protocol());
    if (ec) continue;
    ec = run_step(
        ioc, deadline, timed_out,
        [&](auto done) { socket.async_connect(endpoint, std::move(done)); },
        [&] { socket.close(ignored); }, stop);
    // A failed endpoint moves on to the next; a timeout or a stop request ends the whole attempt.
    if (!ec || timed_out || stop.stop_requested()) break;
  }
  return ec;
}

bool set_server_name(SSL* ssl, const std::string& host) {
  error_code literal_ec;
  asio::ip::make_address(host, literal_ec);
  // Server name indication carries only host names, so a literal address sends none and counts as
  // success.
  if (!literal_ec) return true;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

std::shared_ptr<ssl::context> make_system_tls_context() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    // Protocol versions below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  } catch (const std::exception&) {
    // A context that cannot be built gives nullptr instead of an exception.
    return nullptr;
  }
}

}  // namespace kr::net
