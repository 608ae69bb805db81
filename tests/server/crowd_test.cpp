// The chart server crowded by local connections that never finish their request: a chart
// page still connects.
#include "crowd.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server/chart_server.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using test::Crowd;
using test::TestPage;

TEST(ChartServerCrowd, APageConnectsWhileSlowHandshakesHoldThePort) {
  // More connections dribbling their requests than there are places for handshakes (and
  // for pages), or than the server's descriptors allow: each one the server drops comes
  // back at once.
  ServerLimits few_descriptors;
  few_descriptors.max_descriptors = (256 - 80) / 3 * 3;  // as under a limit of 256
  const struct {
    const char* name;
    ServerLimits limits;
    std::size_t crowd;
  } cases[] = {
      {"the usual bounds", {}, 300},
      {"descriptors for 58 connections", few_descriptors, 300},
  };
  for (const auto& c : cases) {
    auto bridge = test::start_test_server({}, c.limits);
    Crowd crowd(bridge->port, c.crowd, Crowd::Kind::dribble);
    ASSERT_TRUE(test::eventually([&] { return crowd.dropped() > 0; })) << c.name;
    for (int i = 0; i < 20; ++i) {
      std::string reply;
      try {
        TestPage page(bridge->port);
        reply = page.ask(R"({"op":"hello","id":1})");
      } catch (const std::exception& e) {
        reply = e.what();
      }
      EXPECT_EQ(reply, R"({"id":1,"ok":true,"sources":[],"version":"0.1.0"})")
          << c.name << ", page " << i;
    }
  }
}

}  // namespace
}  // namespace kr
