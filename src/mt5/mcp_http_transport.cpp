// The MCP client's HTTP exchange on the shared HttpAgent.
#include "mt5/mcp_client.hpp"

namespace kr {

namespace {

// Adapts net::HttpAgent to the McpTransport seam. AgentTransport starts an exchange on its own
// agent and wraps it in an AgentReply, which forwards head() and read_body() to that exchange, so
// the body is fetched only when the client asks for it.
class AgentReply final : public McpTransport::Reply {
 public:
  explicit AgentReply(net::HttpAgent::Exchange exchange) : exchange_(std::move(exchange)) {}
  const net::HttpHead& head() const override { return exchange_.head(); }
  std::expected<std::string, net::TransportError> read_body() override {
    return exchange_.read_body();
  }

 private:
  net::HttpAgent::Exchange exchange_;
};

class AgentTransport final : public McpTransport {
 public:
  explicit AgentTransport(net::HttpAgentOptions options) : agent_(std::move(options)) {}
  std::expected<std::unique_ptr<Reply>, net::TransportError> start(
      const net::HttpRequest& request) override {
    auto exchange = agent_.start(request);
    // A failure to start, such as a declared length over the body limit, is passed on unchanged as
    // the same TransportError.
    if (!exchange) return std::unexpected(exchange.error());
    return std::make_unique<AgentReply>(std::move(*exchange));
  }

 private:
  net::HttpAgent agent_;
};

}  // namespace

std::unique_ptr<McpTransport> make_http_transport(net::HttpAgentOptions options) {
  return std::make_unique<AgentTransport>(std::move(options));
}

}  // namespace kr
