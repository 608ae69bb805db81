// Arbitrary bytes as an upgrade request: parsing, the upgrade checks and the request
// hook must never crash, and an accepted request must carry the token.
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "build_settings.hpp"
#include "server/handshake.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once on first use and never freed, so every input is judged against the same token, port
  // and extra allowed origin.
  static const kr::BridgeState* bridge = [] {
    auto* b = new kr::BridgeState;
    b->token = "0123456789abcdef";
    b->port = 47219;
    b->extra_origins = {"http://127.0.0.1:8080"};
    return b;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kr::request_path_and_query(bytes);

  // eager(true) lets one put call read on past the head; an input with a malformed or unfinished
  // head ends the run here with no check made.
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& request = parser.get();
  (void)kr::is_websocket_upgrade(request);
  auto checked = kr::check_page_request(request, *bridge);
  // An accepted request must carry "t=" followed by the token in its path and query; a refused one
  // must be a 403 or 404 whose written bytes hold a blank line followed by "forbidden".
  if (checked) {
    const auto target = kr::request_path_and_query(request.target());
    if (target.find("t=" + bridge->token) == std::string::npos) std::abort();
  } else {
    const auto status = checked.error().result_int();
    if (status != 403 && status != 404) std::abort();
    if (kr::refusal_bytes(checked.error()).find("\r\n\r\nforbidden") == std::string::npos)
      std::abort();
  }
  return 0;
}
