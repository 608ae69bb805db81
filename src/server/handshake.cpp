/*
 * Decides whether a page's upgrade request may become a page, and builds the bare refusal sent
 * when it may not. is_websocket_upgrade tests the request's form. check_page_request applies its
 * tests in order: the path first (404), then Host, Origin and the `t` token (each 403). Its
 * refusal comes from refusal_response, and refusal_bytes turns that into the exact bytes written
 * to the socket.
 */
#include "server/handshake.hpp"

#include <openssl/crypto.h>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "build_settings.hpp"

namespace kr {

namespace http = boost::beast::http;

namespace {

// The first value of the field, or nullopt when missing or holding a byte outside
// visible ASCII other than TAB.
std::optional<std::string_view> visible_field(const PageRequest& request, std::string_view name) {
  // Only the first field of that name is looked at; later duplicates are ignored.
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  std::string_view value = it->value();
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // A field holding any such byte counts as missing, so the request is refused with 403 rather
    // than compared.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::unexpected<PageResponse> refuse(std::uint16_t status) {
  return std::unexpected(refusal_response(status));
}

}  // namespace

PageResponse refusal_response(std::uint16_t status) {
  PageResponse res;
  res.version(11);
  res.result(status);
  res.body() = "forbidden";
  return res;
}

std::string refusal_bytes(const PageResponse& refusal) {
  // Written by hand: the HTTP layer would add a length or other fields.
  std::string out = "HTTP/1.1 ";
  out += std::to_string(refusal.result_int());
  out += ' ';
  // For 403 the whole output is "HTTP/1.1 403 Forbidden\r\n\r\nforbidden": a status line, an empty
  // field section, then the body.
  out += std::string_view(http::obsolete_reason(refusal.result()));
  out += "\r\n\r\n";
  out += refusal.body();
  return out;
}

std::string request_path_and_query(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return {};
  std::string out(uri->encoded_path());
  if (out.empty()) out = "/";
  if (uri->has_query()) {
    out += '?';
    out += std::string_view(uri->encoded_query());
  }
  return out;
}

bool is_websocket_upgrade(const PageRequest& request) {
  if (request.version() != 11) return false;
  if (request.method() != http::verb::get) return false;
  auto conn = request.find(http::field::connection);
  if (conn == request.end() || !http::token_list{conn->value()}.exists("upgrade")) return false;
  auto up = request.find(http::field::upgrade);
  if (up == request.end() || !http::token_list{up->value()}.exists("websocket")) return false;
  auto key = request.find(http::field::sec_websocket_key);
  // A key longer than 24 characters is refused; 24 is the base64 length of a 16-byte nonce.
  if (key == request.end() || key->value().empty() || key->value().size() > 24) return false;
  auto ver = request.find(http::field::sec_websocket_version);
  if (ver == request.end() || ver->value() != "13") return false;
  return true;
}

std::expected<void, PageResponse> check_page_request(const PageRequest& request,
                                                     const BridgeState& bridge) {
  const std::string path = request_path_and_query(request.target());
  if (!path.starts_with("/v1")) return refuse(404);

  const auto host = visible_field(request, "host");
  if (!host) return refuse(403);
  const std::string port = std::to_string(bridge.port);
  if (*host != "127.0.0.1:" + port && *host != "localhost:" + port) return refuse(403);

  const auto origin = visible_field(request, "origin");
  if (!origin) return refuse(403);
  bool origin_ok = *origin == settings::CHART_ORIGIN;
  for (const auto& extra : bridge.extra_origins)
    if (!origin_ok && *origin == extra) origin_ok = true;
  if (!origin_ok) return refuse(403);

  const auto q = path.find('?');
  if (q == std::string::npos) return refuse(403);
  std::string_view query = std::string_view(path).substr(q + 1);
  std::optional<std::string_view> candidate;
  // The first piece starting with "t=" wins, without percent-decoding: "a=1&t=abc&t=zz" yields
  // "abc".
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("t=")) {
      candidate = piece.substr(2);
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!candidate) return refuse(403);
  // With no token set, every request is refused, so an empty "t=" can never match.
  if (bridge.token.empty()) return refuse(403);
  // Every byte is looked at, whichever differs.
  if (candidate->size() != bridge.token.size() ||
      CRYPTO_memcmp(candidate->data(), bridge.token.data(), bridge.token.size()) != 0)
    return refuse(403);
  return {};
}

}  // namespace kr
