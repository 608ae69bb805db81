// The signed REST client and the market operations against the broker simulator.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "broker_sim.hpp"
#include "core/encoding.hpp"
#include "exness/exness_source.hpp"
#include "support/bars_value.hpp"
#include "support/fake_clock.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
// Every gateway, access point and expected host below is built on this domain.
const std::string D = settings::BROKER_API_DOMAIN;

// Each test gets its own simulator; its request log and canned replies last across a test's cases
// until a clear command.
class RestTest : public ::testing::Test {
 protected:
  test::BrokerSim sim;

  // Fast waits; the simulator's rate limit matches the client's spacing.
  ExnessOptions fast(std::uint16_t port = 0) {
    auto o = sim.options(port);
    o.timings.min_request_gap = 40ms;
    o.timings.rate_limit_retry = 150ms;
    o.timings.http_timeout = 30s;  // bounds only a hang
    sim.set({{"minGapMs", 40}});
    return o;
  }
  ExnessSourceHandle source(ExnessOptions o, std::string account = "42",
                            std::string key = test::SIM_SEED,
                            std::string gateway = "https://api." + D) {
    // The API key is passed with spaces around it; BuildsClientOnceAndAsksTheAccessPoint shows the
    // client keeps it trimmed.
    return ExnessSource::create(std::move(gateway), std::move(account), " key-1 ", std::move(key),
                                std::move(o));
  }
  std::size_t requests() { return sim.log().size(); }
  // Queues one canned reply for the next request; the body travels as lower-case hex, so bytes
  // that are not UTF-8, such as FF FE, survive the JSON command.
  void reply(unsigned status, std::string body) {
    sim.command({{"cmd", "reply"},
                 {"replies", {{{"status", status}, {"bodyHex", hex_lower(as_bytes(body))}}}}});
  }
};

TEST_F(RestTest, BuildsClientOnceAndAsksTheAccessPoint) {
  auto s = source(fast());
  EXPECT_EQ(s->status(), "connecting");
  // The first call asks the access point and caches the client; status becomes ok only on success.
  auto c = ensure_client(*s);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(s->status(), "ok");
  // The base URL comes from the simulator's access-point answer, not from the gateway given to
  // create.
  EXPECT_EQ((*c)->base_url, "https://trade." + D);
  EXPECT_EQ((*c)->api_key, "key-1");
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v1/trading/access-point?account_id=42");
  EXPECT_EQ(log[0]["host"], "api." + D + ":" + std::to_string(sim.port));
  EXPECT_EQ(log[0]["status"], 200) << log[0];
  EXPECT_EQ(log[0]["accept"], "application/json");
  // A second call returns the same cached object and sends nothing, so the log stays at one
  // request.
  auto again = ensure_client(*s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), c->get());
  EXPECT_EQ(requests(), 1u);
}

// The broker checks every signature with the public key it knows.
TEST_F(RestTest, Pkcs8VersionTwoKeySigns) {
  auto s = source(fast(), "42", test::SIM_KEY_PKCS8_V2);
  // symbols() builds the client itself when none is cached, so its success shows the simulator
  // accepted signatures made with this key form.
  auto list = s->symbols();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(s->status(), "ok");
}

TEST_F(RestTest, BuildFailures) {
  struct Case {
    const char* name;
    std::string account;
    std::string key;
    std::string gateway;
    Json access_reply;  // null: the simulator's normal reply
    std::string want;
    bool asks;
  };
  // Local checks fail with nothing sent: an account that is not all digits (a lone space counts),
  // a host outside the domain, a key neither PEM nor hex, or a PKCS#8 key whose stated public key
  // does not match. Faults in the access-point reply cost exactly one request: a number, an array
  // without the field, or a host outside the broker's.
  const Case cases[] = {
      {"account", "12a", test::SIM_SEED, "https://api." + D, nullptr,
       "số tài khoản chỉ gồm chữ số / account id must be digits", false},
      {"empty account", " ", test::SIM_SEED, "https://api." + D, nullptr,
       "số tài khoản chỉ gồm chữ số / account id must be digits", false},
      {"gateway", "42", test::SIM_SEED, "https://api.example.org", nullptr,
       "địa chỉ Exness không hợp lệ / not an Exness API address", false},
      {"key", "42", "abc", "https://api." + D, nullptr,
       "khoá không phải PEM hay hex / key is neither PEM nor hex", false},
      {"PKCS#8 v2 key stating another public key", "42", test::SIM_KEY_PKCS8_V2_WRONG_PUBLIC,
       "https://api." + D, nullptr, "khoá PEM không đọc được / unreadable PEM key", false},
      {"access point number",
       "42",
       test::SIM_SEED,
       "https://api." + D,
       {{"access_point", 5}},
       "Exness không trả access_point / no access_point",
       true},
      {"access point missing", "42", test::SIM_SEED, "https://api." + D, Json::array(),
       "Exness không trả access_point / no access_point", true},
      {"access point elsewhere",
       "42",
       test::SIM_SEED,
       "https://api." + D,
       {{"access_point", "https://evil.example.org"}},
       "access_point không phải máy chủ Exness / access_point is not an Exness host",
       true},
  };
  for (const auto& c : cases) {
    sim.command({{"cmd", "clear"}});
    sim.set({{"accessPointReply", c.access_reply}});
    auto s = source(fast(), c.account, c.key, c.gateway);
    auto built = ensure_client(*s);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.want) << c.name;
    EXPECT_EQ(s->status(), "error: " + c.want) << c.name;
    EXPECT_EQ(requests(), c.asks ? 1u : 0u) << c.name;
    // A failed build caches nothing, which is why the next call below tries again.
    EXPECT_FALSE(s->cached_client()) << c.name;
  }
  // After a failure the next call builds again, and succeeds once the reply is right.
  sim.set({{"accessPointReply", nullptr}});
  sim.command({{"cmd", "clear"}});
  auto s = source(fast());
  // Each build is a new client, spaced only from its own requests: the simulator's rate
  // limit, which sees one key, is off.
  sim.set({{"minGapMs", 0}});
  // Used up by the first access-point request, so the second build meets the normal reply; the
  // error keeps the empty body after the colon.
  reply(503, "");
  auto first = ensure_client(*s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Exness HTTP 503: ");
  ASSERT_TRUE(ensure_client(*s));
  EXPECT_EQ(s->status(), "ok");
  // One failed and one successful access-point request.
  EXPECT_EQ(requests(), 2u);
}

// The REST path refuses what the quote stream refuses, with the same text, and sends
// nothing: no header value reaches the wire unchecked.
TEST_F(RestTest, HeaderValuesThatCannotTravelAreRefusedUnsent) {
  const struct {
    const char* name;
    std::string account;
    std::string api_key;
  } cases[] = {
      {"line break in the key", "42", "key-1\r\nX-Injected: yes"},
      {"NUL in the key", "42", std::string("key\0x", 5)},
      {"key past a field's length", "42", std::string(70'000, 'k')},
      {"account past a field's length", std::string(60'000, '4'), "key-1"},
  };
  for (const auto& c : cases) {
    sim.command({{"cmd", "clear"}});
    // The 60,000-digit account passes the digits check, so the header check is what refuses it.
    auto s = ExnessSource::create("https://api." + D, c.account, c.api_key, test::SIM_SEED, fast());
    auto built = ensure_client(*s);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), "bad header") << c.name;
    EXPECT_EQ(s->status(), "error: bad header") << c.name;
    EXPECT_EQ(requests(), 0u) << c.name;
  }
}

TEST_F(RestTest, ReplyMapping) {
  auto s = source(fast());
  auto client = ensure_client(*s);
  ASSERT_TRUE(client);
  const std::string path = "/v1/configuration/accounts/42/instruments";
  std::string long_body(300, 'x');
  std::string multibyte;
  for (int i = 0; i < 150; ++i) multibyte += "\xC3\xA9\xE2\x82\xAC";  // é€: 300 characters
  std::string want_multibyte;
  // 100 pairs are 200 characters but 500 bytes, so the 200-character cut counts characters and
  // splits no multibyte sequence.
  for (int i = 0; i < 100; ++i) want_multibyte += "\xC3\xA9\xE2\x82\xAC";
  struct Case {
    unsigned status;
    std::string body;
    std::optional<Json> value;
    std::string error;
  };
  // A body that is not UTF-8 leaves nothing after the colon. A 200 body must be exactly one JSON
  // value, whitespace around it allowed, or the fixed unexpected-reply text is returned.
  const Case cases[] = {
      {500, long_body, std::nullopt, "Exness HTTP 500: " + std::string(200, 'x')},
      {500, multibyte, std::nullopt, "Exness HTTP 500: " + want_multibyte},
      {400, "\xFF\xFE", std::nullopt, "Exness HTTP 400: "},
      {503, "", std::nullopt, "Exness HTTP 503: "},
      {200, "", std::nullopt, "Exness trả dữ liệu lạ / unexpected reply"},
      {200, "not json", std::nullopt, "Exness trả dữ liệu lạ / unexpected reply"},
      // Nested past the JSON reader's limit.
      {200, R"({"instruments":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       std::nullopt, "Exness trả dữ liệu lạ / unexpected reply"},
      {200, "[1] x", std::nullopt, "Exness trả dữ liệu lạ / unexpected reply"},
      {200, " [] \n", Json::array(), ""},
      {200, "\"text\"", Json("text"), ""},
      {302, "{\"a\":1}", Json{{"a", 1}}, ""},  // redirects are not followed
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    auto r = signed_get(**client, path);
    if (c.value) {
      ASSERT_TRUE(r) << c.status << " " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const auto before = requests();
  // Paths outside the client's allowed set are refused before anything is sent, so the request
  // count stays put.
  auto refused = signed_get(**client, "/v1/trading/orders");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "đường dẫn không được phép / path not allowed");
  EXPECT_EQ(requests(), before);
}

TEST_F(RestTest, OneRetryAfter429) {
  auto o = fast();
  auto s = source(o);
  auto c = ensure_client(*s);
  ASSERT_TRUE(c);
  const std::string path = "/v1/configuration/accounts/42/instruments";

  // One 429 is retried once, after at least rate_limit_retry, and the retry's success is returned.
  reply(429, "slow down");
  auto start = SteadyClock::now();
  auto ok = signed_get(**c, path);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_GE(SteadyClock::now() - start, o.timings.rate_limit_retry);

  sim.command(
      {{"cmd", "reply"},
       {"replies", {{{"status", 429}, {"body", "first"}}, {{"status", 429}, {"body", "second"}}}}});
  // Two 429s in a row use up the single retry; the error carries the second body.
  auto twice = signed_get(**c, path);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Exness HTTP 429: second");

  // Each attempt is signed afresh: a new time stamp and so a new signature.
  auto log = sim.log();
  // At least five entries: the access point, the 429 and its retry, then the two 429s.
  ASSERT_GE(log.size(), 5u);
  // No 401 means the simulator verified every signature, the retries' included.
  for (const auto& e : log) EXPECT_NE(e["status"], 401) << e;
  int retries = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    // A retry is a request to the same path right after a 429; exactly two occur, one per
    // rate-limited call.
    if (log[i - 1]["status"] != 429 || log[i]["path"] != log[i - 1]["path"]) continue;
    ++retries;
    ASSERT_TRUE(log[i]["timestamp"].is_string() && log[i]["sign"].is_string()) << log[i];
    EXPECT_NE(log[i]["timestamp"], log[i - 1]["timestamp"]) << i;
    EXPECT_NE(log[i]["sign"], log[i - 1]["sign"]) << i;
  }
  EXPECT_EQ(retries, 2);
}

// A stopped source's REST calls keep working: a stop during the spacing or the retry
// wait ends neither, and the request that follows is sent after the whole wait. The
// program's own waits, on a clock whose sleeps take no time.
TEST_F(RestTest, StopDuringTheSpacingOrTheRetryWaitKeepsTheCall) {
  using Waits = std::vector<std::chrono::milliseconds>;
  const struct {
    const char* name;
    bool rate_limited;  // the first answer is a 429, so the retry wait follows the spacing
    Waits waits;
  } cases[] = {{"spacing", false, {650ms}}, {"429 retry", true, {650ms, 3s}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.command({{"cmd", "clear"}});
    sim.set({{"minGapMs", 0}});  // the waits pass on the fake clock, not in real time
    // FakeClock records each sleep's length in pauses() and returns at once, so waits cost no real
    // time.
    auto clock = std::make_shared<test::FakeClock>();
    // The stop comes during the call's last wait.
    clock->on_sleep = [&, raw = clock.get()](std::chrono::milliseconds) {
      if (raw->pauses().size() == c.waits.size()) raw->request_stop();
    };
    // The timings from sim.options(), not fast(), give the 650 ms spacing and the 3 s retry wait
    // expected.
    auto s = ExnessSource::create("https://api." + D, "42", "key-1", test::SIM_SEED, sim.options(),
                                  clock);
    auto client = ensure_client(*s);  // the first request goes unspaced
    ASSERT_TRUE(client) << client.error();
    if (c.rate_limited) reply(429, "slow down");
    auto r = signed_get(**client, "/v1/configuration/accounts/42/instruments");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(s->stopped());
    EXPECT_EQ(clock->pauses(), c.waits);
    // Each request after the first was signed a whole wait after the one before.
    const auto log = sim.log();
    ASSERT_EQ(log.size(), c.waits.size() + 1);
    // Time stamps come from the fake clock, so the difference between neighbours equals the
    // recorded wait to the millisecond.
    for (std::size_t i = 1; i < log.size(); ++i)
      EXPECT_EQ(std::stoll(log[i]["timestamp"].get<std::string>()) -
                    std::stoll(log[i - 1]["timestamp"].get<std::string>()),
                c.waits[i - 1].count())
          << i;
  }
}

TEST_F(RestTest, SpacingHoldsBetweenThreads) {
  auto o = fast();
  // Long enough that both threads surely wait at once, were the spacing not one lock.
  o.timings.min_request_gap = 200ms;
  auto s = source(o);
  auto c = ensure_client(*s);
  ASSERT_TRUE(c);
  const std::string path = "/v1/configuration/accounts/42/instruments";
  std::vector<Result<Json>> results(2);
  std::thread a([&] { results[0] = signed_get(**c, path); });
  std::thread b([&] { results[1] = signed_get(**c, path); });
  a.join();
  b.join();
  ASSERT_TRUE(results[0]) << results[0].error();
  ASSERT_TRUE(results[1]) << results[1].error();
  auto log = sim.log();
  ASSERT_EQ(log.size(), 3u);
  // Both threads share one client; the simulator's arrival times show each request at least 200 ms
  // after the one before, the access-point request included.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(log[i]["status"], 200);
    EXPECT_GE(log[i]["at"].get<double>() - log[i - 1]["at"].get<double>(), 200.0);
  }
}

TEST_F(RestTest, NoReplyTexts) {
  struct Case {
    std::uint16_t port;
    std::string gateway;
    std::string want;
  };
  // Connections to the simulator's two other ports fail at TLS and give the same text.
  const Case cases[] = {
      {sim.other_host_port, "https://api." + D,
       "không kết nối được Exness / cannot reach Exness (tls)"},
      {sim.rogue_port, "https://api." + D, "không kết nối được Exness / cannot reach Exness (tls)"},
      // Not a broker URL: refused before anything is sent.
      {sim.port, "https://unknown-" + D + ".example",
       "địa chỉ Exness không hợp lệ / not an Exness API address"},
  };
  for (const auto& c : cases) {
    sim.command({{"cmd", "clear"}});
    auto s = source(fast(c.port), "42", test::SIM_SEED, c.gateway);
    auto built = ensure_client(*s);
    ASSERT_FALSE(built) << c.gateway;
    EXPECT_EQ(built.error(), c.want);
    EXPECT_EQ(s->status(), "error: " + c.want);
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(RestTest, Symbols) {
  // The list mixes a number, a slashed name and a duplicate: the first two are dropped, the
  // duplicate kept, and each survivor becomes a prefixed key, source tag and bare name.
  sim.set({{"instruments", {"EURUSD", 5, "bad/name", "EURUSD", "XAUUSD#"}}});
  auto s = source(fast());
  ASSERT_TRUE(ensure_client(*s));
  reply(500, "down");
  // A failed listing is not cached, so the next call asks again.
  auto failed = s->symbols();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Exness HTTP 500: down");
  auto list = s->symbols();
  ASSERT_TRUE(list) << list.error();
  const std::vector<MarketEntry> want = {{"EXNESS:EURUSD", "exness", "EURUSD"},
                                         {"EXNESS:EURUSD", "exness", "EURUSD"},
                                         {"EXNESS:XAUUSD#", "exness", "XAUUSD#"}};
  EXPECT_EQ(*list, want);
  // A successful list is cached; asking again sends no request.
  const auto before = requests();
  EXPECT_EQ(*s->symbols(), want);
  EXPECT_EQ(requests(), before);

  auto empty = source(fast());
  // A reply object with no instrument list gives an empty list, which is cached too.
  sim.set({{"instrumentsReply", Json::object()}});
  auto none = empty->symbols();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto after = requests();
  EXPECT_TRUE(empty->symbols()->empty());
  EXPECT_EQ(requests(), after);
}

class HistoryTest : public RestTest {
 protected:
  // Keeps only logged requests that carry a query, here the candle requests, in the order sent.
  std::vector<Json> candle_requests() {
    std::vector<Json> out;
    for (auto& e : sim.log())
      if (e.contains("query")) out.push_back(e["query"]);
    return out;
  }
  const MarketEntry eurusd{"EXNESS:EURUSD", "exness", "EURUSD"};
};

TEST_F(HistoryTest, ArgumentsAndClamps) {
  auto s = source(fast());
  // A 120-second frame is unsupported, and a slash in the symbol is refused.
  auto bad_tf = test::bars_value(s->history(eurusd, 120, std::nullopt, 10));
  ASSERT_FALSE(bad_tf);
  EXPECT_EQ(bad_tf.error(), "khung không hỗ trợ / unsupported time frame");
  auto bad_symbol =
      test::bars_value(s->history({"EXNESS:a/b", "exness", "a/b"}, 60, std::nullopt, 10));
  ASSERT_FALSE(bad_symbol);
  EXPECT_EQ(bad_symbol.error(), "mã không hợp lệ / bad symbol");

  // A count of 0 is raised to one bar.
  auto one = test::bars_value(s->history(eurusd, 60, std::nullopt, 0));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->size(), 1u);

  // E is 9,999 ms past a minute boundary, so the last M1 bar opens at the boundary, 1709622480000,
  // strictly before E.
  const std::int64_t E = 1709622489999;
  auto bars = test::bars_value(s->history(eurusd, 60, E, 500));
  ASSERT_TRUE(bars);
  ASSERT_EQ(bars->size(), 500u);
  EXPECT_LT(bars->back()["t"].get<std::int64_t>(), E);
  EXPECT_EQ(bars->back()["t"], 1709622480000);
  for (std::size_t i = 1; i < bars->size(); ++i) EXPECT_LT((*bars)[i - 1]["t"], (*bars)[i]["t"]);
  auto req = candle_requests();
  ASSERT_FALSE(req.empty());
  // The last logged request belongs to the 500-bar call: its window reaches 500 × 60,000 =
  // 30,000,000 ms back from E, yet it asks for a full page of 1000.
  const auto& first = req[req.size() - 1];
  EXPECT_EQ(first["from"], format_from_time(E - 30000000));
  EXPECT_EQ(first["count"], "1000");
  EXPECT_EQ(first["price_type"], "bid");
  EXPECT_EQ(first["timeframe"], "M1");
  EXPECT_EQ(first["instrument"], "EURUSD");

  // A D1 request for 5000 bars is capped at 3000.
  auto many = test::bars_value(s->history(eurusd, 86400, E, 5000));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 3000u);
}

TEST_F(HistoryTest, PagesInsideAWindow) {
  auto s = source(fast());
  ASSERT_TRUE(ensure_client(*s));
  sim.command({{"cmd", "clear"}});
  const std::int64_t E = 1709622480000;  // on a minute
  auto bars = test::bars_value(s->history(eurusd, 60, E, 1500));
  ASSERT_TRUE(bars);
  EXPECT_EQ(bars->size(), 1500u);
  auto req = candle_requests();
  ASSERT_EQ(req.size(), 2u);
  // For 1500 bars the window starts 1500 minutes before E; the first page's 1000 bars end 999
  // minutes later, so the second asks from 1000 minutes after the start.
  EXPECT_EQ(req[0]["from"], format_from_time(E - 1500 * 60000));
  // A full page whose last bar opens at T asks next from T + 1 minute.
  EXPECT_EQ(req[1]["from"], format_from_time(E - 1500 * 60000 + 1000 * 60000));
}

TEST_F(HistoryTest, WalksBackOverEmptyWindows) {
  auto s = source(fast());
  ASSERT_TRUE(ensure_client(*s));
  const std::int64_t E = 1709622480000;
  const std::int64_t span = 500LL * 60000;
  // The market was closed for the last three windows' worth of time.
  sim.set({{"candleEnd", E - 3 * span - 100 * 60000}});
  sim.command({{"cmd", "clear"}});
  auto bars = test::bars_value(s->history(eurusd, 60, E, 500));
  ASSERT_TRUE(bars);
  EXPECT_EQ(bars->size(), 500u);
  // Candles stop 100 minutes into the fourth window back, so that window holds 400 bars, the last
  // opening at E − 3·span − 101 minutes; a fifth window supplies the other 100.
  EXPECT_EQ(bars->back()["t"], E - 3 * span - 101 * 60000);
  auto req = candle_requests();
  ASSERT_EQ(req.size(), 5u);
  // Each window steps back one full span of 500 minutes from E, whether or not the one before held
  // bars.
  for (std::size_t i = 0; i < req.size(); ++i)
    EXPECT_EQ(req[i]["from"], format_from_time(E - static_cast<std::int64_t>(i + 1) * span));

  // Nothing at all: eight windows for M1, then an empty array.
  sim.set({{"candleEnd", 0}});
  sim.command({{"cmd", "clear"}});
  auto none = test::bars_value(s->history(eurusd, 60, E, 500));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(candle_requests().size(), 8u);
  // D1 with 3000 bars: the look-back limit of 4 spans stops after four windows.
  sim.command({{"cmd", "clear"}});
  ASSERT_TRUE(s->history(eurusd, 86400, E, 3000));
  EXPECT_EQ(candle_requests().size(), 4u);
}

TEST_F(HistoryTest, AnErrorEndsTheWholeCall) {
  auto s = source(fast());
  ASSERT_TRUE(ensure_client(*s));
  // The simulator's own spacing is off so the canned replies answer the calls in order.
  sim.set({{"minGapMs", 0}});
  sim.command({{"cmd", "reply"},
               {"replies",
                {{{"status", 200}, {"body", R"({"candles":[]})"}},
                 {{"status", 200}, {"body", R"({"candles":[]})"}},
                 {{"status", 200}, {"body", R"({"candles":[]})"}},
                 {{"status", 429}, {"body", "a"}},
                 {{"status", 429}, {"body", "b"}}}}});
  // Three empty windows, then a 429 whose retry is another 429: the error ends the call instead of
  // an empty result.
  auto r = test::bars_value(s->history(eurusd, 60, 1709622480000, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Exness HTTP 429: b");
}

// A page may send any end; the window arithmetic saturates instead of wrapping.
TEST_F(HistoryTest, ExtremeEndsSaturate) {
  auto s = source(fast());
  ASSERT_TRUE(ensure_client(*s));
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  // 3000 D1 bars span 3000 × 86,400,000 = 259,200,000,000 ms.
  const std::int64_t span = 3000LL * 86'400'000;
  const struct {
    std::int64_t end;
    std::int64_t first_from;
  } cases[] = {{MIN, MIN}, {MIN + 1, MIN}, {MIN + span, MIN}, {MAX, MAX - span}};
  for (const auto& c : cases) {
    sim.command({{"cmd", "clear"}});
    (void)s->history(eurusd, 86400, c.end, 3000);
    auto req = candle_requests();
    ASSERT_FALSE(req.empty()) << c.end;
    EXPECT_EQ(req[0]["from"], format_from_time(c.first_from)) << c.end;
    // Saturated windows stay bounded: at most five times MAX_HISTORY_WINDOWS requests.
    EXPECT_LE(req.size(), static_cast<std::size_t>(MAX_HISTORY_WINDOWS) * 5) << c.end;
  }
}

TEST_F(HistoryTest, SymbolWithHashIsSentEncoded) {
  auto s = source(fast());
  auto bars =
      test::bars_value(s->history({"EXNESS:XAUUSD#", "exness", "XAUUSD#"}, 60, 1709622480000, 5));
  ASSERT_TRUE(bars) << bars.error();
  EXPECT_EQ(bars->size(), 5u);
  auto req = candle_requests();
  ASSERT_FALSE(req.empty());
  // The simulator sees the whole name after decoding the query, so the '#' was percent-encoded;
  // left raw, it would begin a URL fragment.
  EXPECT_EQ(req.back()["instrument"], "XAUUSD#");
}

}  // namespace
}  // namespace kr
