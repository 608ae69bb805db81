// Which upgrade requests may become chart pages, and what a refused one is told.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/bridge_state.hpp"

namespace kr {

// An upgrade request is its head alone.
using PageRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The response with this status (403 or 404), no header fields and the body "forbidden".
PageResponse refusal_response(std::uint16_t status);
// Its bytes on the wire: status line, the empty header block, the body.
std::string refusal_bytes(const PageResponse& refusal);

// The request hook: path, Host, Origin and token, in that order. Accepted, the WebSocket
// layer's own response goes out; the error is the refusal.
std::expected<void, PageResponse> check_page_request(const PageRequest& request,
                                                     const BridgeState& bridge);

// The request target's path and query: the target itself in origin form, the path
// ("/" when empty) and "?query" of an absolute target, the empty text otherwise.
std::string request_path_and_query(std::string_view target);

// The RFC 6455 checks of an upgrade request (GET, HTTP/1.1, Connection: upgrade,
// Upgrade: websocket, version 13, a key). A request that fails them gets no response;
// Host is left to check_page_request, which refuses a missing one with 403.
bool is_websocket_upgrade(const PageRequest& request);

}  // namespace kr
