// A scripted McpTransport: hands out the queued replies in order and keeps every request.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mt5/mcp_client.hpp"

namespace kr::test {

// One canned exchange. When start_error is set, start fails with it and the status, headers and
// body are never seen. When only body_error is set, the head is delivered and read_body fails.
struct ScriptedReply {
  unsigned status = 200;
  std::vector<net::HttpHeader> headers;
  std::string body;
  std::optional<net::TransportError> start_error;  // the exchange fails before a head
  std::optional<net::TransportError> body_error;   // the head arrives, the body fails
};

// Content-Type comes first and any extra headers, such as a session id, are appended after it, so
// a test can match on header order.
inline ScriptedReply json_reply(std::string body, std::vector<net::HttpHeader> extra = {}) {
  ScriptedReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = std::move(body);
  return r;
}

inline ScriptedReply sse_reply(std::string body, std::vector<net::HttpHeader> extra = {}) {
  ScriptedReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = std::move(body);
  return r;
}

// Carries the status alone: no headers and an empty body, which is enough for a 202 or an error
// status.
inline ScriptedReply status_reply(unsigned status) {
  ScriptedReply r;
  r.status = status;
  return r;
}

// Shared by the test, the transport and every reply it hands out. bodies_read counts every
// read_body call, failing ones included, so a test can show that a body was never read.
struct FakeLog {
  std::mutex mutex;
  std::deque<ScriptedReply> replies;
  std::vector<net::HttpRequest> requests;
  int bodies_read = 0;
};

class FakeTransport final : public McpTransport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}

  std::expected<std::unique_ptr<Reply>, net::TransportError> start(
      const net::HttpRequest& request) override {
    // The request is logged before a reply is taken, so a request that meets an empty queue still
    // appears in requests.
    std::lock_guard g(log_->mutex);
    log_->requests.push_back(request);
    // With nothing queued, the fake acts as if the connection was refused.
    if (log_->replies.empty()) return std::unexpected(net::TransportError::connect);
    ScriptedReply r = std::move(log_->replies.front());
    log_->replies.pop_front();
    if (r.start_error) return std::unexpected(*r.start_error);
    return std::make_unique<FakeReply>(log_, std::move(r));
  }

 private:
  // Holds its own pointer to the log, so counting body reads still works if the transport is gone.
  class FakeReply final : public Reply {
   public:
    FakeReply(std::shared_ptr<FakeLog> log, ScriptedReply r)
        : log_(std::move(log)), r_(std::move(r)) {
      // The head is built once from the scripted status and headers, and head() returns it by
      // reference.
      head_.status = r_.status;
      head_.headers = r_.headers;
    }
    const net::HttpHead& head() const override { return head_; }
    std::expected<std::string, net::TransportError> read_body() override {
      std::lock_guard g(log_->mutex);
      ++log_->bodies_read;
      if (r_.body_error) return std::unexpected(*r_.body_error);
      return r_.body;
    }

   private:
    std::shared_ptr<FakeLog> log_;
    ScriptedReply r_;
    net::HttpHead head_;
  };

  std::shared_ptr<FakeLog> log_;
};

}  // namespace kr::test
