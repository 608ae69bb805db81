/*
 * Creates TCP sockets and acceptors with descriptors already close-on-exec, then hands them to
 * Asio.
 */
#include "net/cloexec_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kr::net {

namespace {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

template <class Socket>
error_code assign_open(Socket& socket, const tcp& protocol) {
  // SOCK_CLOEXEC sets the flag at creation, so no exec can inherit the descriptor first.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  // Asio did not take the descriptor, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

error_code open_cloexec(tcp::socket& socket, const tcp& protocol) {
  return assign_open(socket, protocol);
}

error_code open_cloexec(tcp::acceptor& acceptor, const tcp& protocol) {
  return assign_open(acceptor, protocol);
}

}  // namespace kr::net
