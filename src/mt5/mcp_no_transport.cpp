// Stand-in while the shared HTTP client is not built: every exchange fails to connect.
#include "mt5/mcp_client.hpp"

namespace kr {

namespace {
class NoTransport final : public McpTransport {
 public:
  std::expected<std::unique_ptr<Reply>, net::TransportError> start(const net::HttpRequest&) override {
    return std::unexpected(net::TransportError::connect);
  }
};
}  // namespace

std::unique_ptr<McpTransport> make_http_transport(net::HttpAgentOptions) {
  return std::make_unique<NoTransport>();
}

}  // namespace kr
