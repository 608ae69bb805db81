// The parts of an absolute http(s)/ws(s) address that a client connects to, shared by
// the HTTP and WebSocket clients. Internal to the net layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kr::net {

// A scheme a client takes, whether it means TLS, and the port when the address has none.
struct Scheme {
  std::string_view name;  // lower case, as it must be written
  bool tls = false;
  std::uint16_t default_port = 0;
};

struct Target {
  bool tls = false;
  std::string host;         // name or address (no brackets): look-up, SNI, certificate check
  std::string host_header;  // Host field: the host, bracketed when IPv6, ":port" unless the default
  std::uint16_t port = 0;
  std::string path;  // path and query, "/" at least
};

// Nothing when the address does not parse, names another scheme, has no host (or one
// with a NUL once decoded) or a port outside 1..65535. An empty port is the default.
std::optional<Target> parse_target(std::string_view url, std::initializer_list<Scheme> schemes);

}  // namespace kr::net
