#include "net/target.hpp"

#include <boost/url/parse.hpp>

#include "core/port_number.hpp"

namespace kr::net {

std::optional<Target> parse_target(std::string_view url, std::initializer_list<Scheme> schemes) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  const Scheme* scheme = nullptr;
  for (const auto& s : schemes)
    if (u.scheme() == s.name) scheme = &s;
  if (scheme == nullptr) return std::nullopt;

  Target t;
  t.tls = scheme->tls;
  const bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  t.host = ipv6 ? std::string(u.host_address()) : std::string(u.host());
  // A NUL would end the name early for the look-up but not for the caller's checks.
  if (t.host.empty() || t.host.find('\0') != std::string::npos) return std::nullopt;
  t.port = scheme->default_port;
  if (u.has_port() && !u.port().empty()) {
    // Not port_number(), which wraps values past 16 bits. A URL's port is digits only.
    const auto port = parse_port_number(u.port());
    if (!port || *port == 0) return std::nullopt;
    t.port = *port;
  }
  t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
  if (t.port != scheme->default_port) t.host_header += ":" + std::to_string(t.port);
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace kr::net
