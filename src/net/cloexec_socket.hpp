// TCP sockets that are close-on-exec from the moment they exist, so that no program we
// start (the desktop's web processes, a browser) inherits a listener or a connection.
// Asio opens without that flag; these open the descriptor themselves and hand it to Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kr::net {

// Opens the socket for `protocol` (it must be closed).
boost::system::error_code open_cloexec(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp& protocol);
boost::system::error_code open_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp& protocol);

}  // namespace kr::net
