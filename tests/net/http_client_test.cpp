/*
 * Exercises HttpAgent against local peers: ScriptedServer handlers that read a request and write
 * raw bytes, a port nobody listens on, and an openssl s_server for TLS. Each test calls request()
 * for a whole answer, or start() then head() and read_body() to get the head before the body. It
 * then checks either the parsed head and body or the TransportError kind. The cases cover header
 * writing and refusal, URL and connect failures, deadlines, limits on body and line size,
 * connection reuse, the system resolver and an injected one, and certificate checks.
 */
#include "net/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/closed_port.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kr::net {
namespace {

using test::ScriptedServer;
using namespace std::chrono_literals;

// Default options with only the deadline changed.
HttpAgentOptions with_timeout(std::chrono::milliseconds timeout) {
  HttpAgentOptions o;
  o.timeout = timeout;
  return o;
}

// Loopback URL for a ScriptedServer. path is appended as given, so an empty path yields a URL with
// no path at all.
std::string url(const ScriptedServer& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

// The handler captures the exact bytes the agent wrote. The answer repeats Mcp-Session-Id under
// two spellings of the name.
TEST(HttpAgent, SendsHeadersInOrderAndReadsTheAnswer) {
  std::string seen;
  ScriptedServer server([&](int fd, int) {
    seen = ScriptedServer::read_request(fd);
    ScriptedServer::send_all(
        fd,
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nMcp-Session-Id: s1\r\n"
        "mcp-session-id: s2\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  HttpAgent agent;
  HttpRequest req{"POST",
                  url(server, "/mcp?x=1"),
                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                  "{}"};
  auto r = agent.request(req);
  ASSERT_TRUE(r.has_value()) << transport_error_name(r.error());
  EXPECT_EQ(r->head.status, 200u);
  EXPECT_EQ(r->body, "hello");
  // find() ignores case, returns a pointer, null when the header is absent, and gives the first of
  // repeated headers, here s1.
  ASSERT_NE(r->head.find("MCP-SESSION-ID"), nullptr);
  EXPECT_EQ(*r->head.find("mcp-session-id"), "s1");
  EXPECT_EQ(r->head.find("absent"), nullptr);
  // Host comes first, then the caller's headers in their given order, then Content-Length 2 for
  // "{}". Host carries the port because it is not http's default 80.
  EXPECT_EQ(seen, "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                      "\r\nContent-Type: application/json\r\nAuthorization: Bearer k\r\n"
                      "Content-Length: 2\r\n\r\n{}");
}

// A header the wire cannot carry as one field is refused before anything is sent.
TEST(HttpAgent, HeadersThatCannotTravelAreRefusedUnsent) {
  ScriptedServer server([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  // Each case pairs one header that must be refused with a label for failure messages. The valid
  // Accept header sent alongside it must not change the outcome.
  const struct {
    const char* name;
    HttpHeader header;
  } cases[] = {
      {"line break in a value", {"X-Key", "key-1\r\nX-Injected: yes"}},
      {"bare line feed", {"X-Key", "a\nb"}},
      {"NUL", {"X-Key", std::string("a\0b", 3)}},
      {"DEL", {"X-Key", "a\x7f"}},
      {"value past a field's length", {"X-Key", std::string(70'000, 'k')}},
      {"empty name", {"", "v"}},
      {"name with a colon", {"X-Key: x", "v"}},
      {"name with a line break", {"X-Key\r\nX-Injected", "yes"}},
  };
  HttpAgent agent(with_timeout(5s));
  for (const auto& c : cases) {
    auto r = agent.request({"GET", url(server, "/"), {{"Accept", "*/*"}, c.header}, ""});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(transport_error_name(r.error()), "header") << c.name;
  }
  // accepted() stays 0, so no refused request opened a connection.
  EXPECT_EQ(server.accepted(), 0);
  // The longest value a field holds, tabs and UTF-8 included, still goes.
  auto ok = agent.request(
      {"GET", url(server, "/"), {{"X-Key", "a\tb \xC3\xA9" + std::string(60'000, 'k')}}, ""});
  ASSERT_TRUE(ok.has_value()) << transport_error_name(ok.error());
  EXPECT_EQ(ok->head.status, 204u);
}

TEST(HttpAgent, GetWithoutBodySendsNoLength) {
  std::string seen;
  ScriptedServer server([&](int fd, int) {
    seen = ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  HttpAgent agent;
  auto r = agent.request({"GET", url(server, ""), {{"Accept", "application/json"}}, ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head.status, 204u);
  EXPECT_EQ(r->body, "");
  // An empty URL path goes out as "/", and a GET with an empty body carries no Content-Length.
  EXPECT_EQ(seen.substr(0, 16), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(seen.find("Content-Length"), std::string::npos);
}

TEST(HttpAgent, TransportFailures) {
  // 300 ms is for the cases that must run into the deadline; patient is for failures that should
  // come back before it.
  HttpAgent fast(with_timeout(300ms));
  // For the failures that come at once, however long a busy machine takes to show them.
  HttpAgent patient(with_timeout(test::PATIENCE));
  // Nobody listens on that port.
  const test::ClosedPort closed;
  // A closed port reports connect rather than timeout.
  auto refused =
      patient.request({"GET", "http://127.0.0.1:" + std::to_string(closed.port()) + "/", {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TransportError::connect);

  // A wrong scheme, text that is not a URL, an empty host and a port above 65535 all fail as url.
  for (const char* bad : {"ftp://127.0.0.1/", "not a url", "http:///x", "http://h:99999/"}) {
    auto r = fast.request({"GET", bad, {}, ""});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), TransportError::url) << bad;
  }

  // A server that never answers: only the client's deadline ends the request.
  ScriptedServer silent([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::wait_closed(fd);
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The elapsed time must reach the 300 ms deadline yet stay far below 10 s, so the timeout has to
  // come from the agent's deadline.
  auto timed_out = fast.request({"GET", url(silent, "/"), {}, ""});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), TransportError::timeout);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  ScriptedServer garbage([](int fd, int) {
    ScriptedServer::read_request(fd);
    // A reply that does not begin with an HTTP status line is a protocol error.
    ScriptedServer::send_all(fd, "SSH-2.0-OpenSSH\r\n\r\n");
  });
  auto bad = patient.request({"GET", url(garbage, "/"), {}, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TransportError::protocol);
}

TEST(HttpAgent, BodyOverTheLimitAndBrokenBody) {
  ScriptedServer big([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
  });
  HttpAgentOptions small;
  // 1024 bytes, half of the 2048-byte bodies sent below.
  small.body_limit = 1024;
  HttpAgent agent(small);
  // start() returns once the head is read, so the status is available even though the body will be
  // refused.
  auto exchange_big = agent.start({"GET", url(big, "/"), {}, ""});
  ASSERT_TRUE(exchange_big.has_value());  // the status is seen before the size is judged
  EXPECT_EQ(exchange_big->head().status, 200u);
  auto big_body = exchange_big->read_body();
  ASSERT_FALSE(big_body.has_value());
  EXPECT_EQ(big_body.error(), TransportError::too_large);

  // Two chunks of 0x400 = 1024 bytes each. Each chunk fits the limit alone, but their 2048-byte
  // total does not, so the limit applies to the assembled body.
  ScriptedServer big_chunked([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd,
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "400\r\n" +
                                 std::string(1024, 'x') +
                                 "\r\n"
                                 "400\r\n" +
                                 std::string(1024, 'x') + "\r\n0\r\n\r\n");
  });
  auto r = agent.request({"GET", url(big_chunked, "/"), {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::too_large);

  ScriptedServer cut([](int fd, int) {
    ScriptedServer::read_request(fd);
    // The peer sends nine bytes of a promised 100, and a body that ends short of its length must
    // read as io.
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  });
  HttpAgent plain;
  auto exchange = plain.start({"GET", url(cut, "/"), {}, ""});
  ASSERT_TRUE(exchange.has_value());  // the head arrived whole
  EXPECT_EQ(exchange->head().status, 200u);
  auto body = exchange->read_body();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), TransportError::io);
}

// A peer that never ends a line the parser must hold whole: the read fails on the
// buffer's bound instead of growing it until the deadline.
TEST(HttpAgent, UnendingHeadChunkLineOrTrailerIsRefused) {
  const struct {
    const char* name;
    std::string start;
    TransportError want;
  } cases[] = {
      {"head", "HTTP/1.1 200 OK\r\nX-Long: ", TransportError::protocol},
      {"chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=", TransportError::too_large},
      {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;",
       TransportError::too_large},
      {"trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: ",
       TransportError::too_large},
      {"many trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
       TransportError::too_large},
  };
  for (const auto& c : cases) {
    // For "many trailers" the filler is complete X-T lines rather than one endless line, so each
    // line is short but their total grows without end.
    const bool fields = std::string_view(c.name) == "many trailers";
    ScriptedServer server([&](int fd, int) {
      ScriptedServer::read_request(fd);
      ScriptedServer::send_all(fd, c.start);
      // 32 MiB at most, then nothing more until the client hangs up.
      const std::string filler = fields ? [] {
        std::string many;
        while (many.size() < 65'536) many += "X-T: v\r\n";
        return many;
      }()
                                        : std::string(65'536, 'a');
      for (int i = 0; i < 512; ++i) {
        // A failed send means the client has already hung up, so the handler ends.
        if (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) <= 0) return;
      }
      char byte = 0;
      // Draining until recv returns 0 keeps the socket open, so the client's error must come from
      // its own buffer bound and not from the peer closing.
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    });
    // 10 s is far beyond what a refusal should take; running into it would give timeout and fail
    // the comparison.
    HttpAgent agent(with_timeout(10s));
    auto r = agent.request({"GET", url(server, "/"), {}, ""});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(transport_error_name(r.error()), transport_error_name(c.want)) << c.name;
  }
}

TEST(HttpAgent, LargeBodiesPassTheBoundedBuffer) {
  // 1 MiB per part, sent three times for a 3 MiB body.
  const std::string part(1 << 20, 'y');
  ScriptedServer server([&](int fd, int index) {
    ScriptedServer::read_request(fd);
    // Index 0 answers with one Content-Length body. Any other index answers chunked: three chunks
    // of 0x100000 = 1 MiB, each with an extension, then a trailer.
    if (index == 0) {
      ScriptedServer::send_all(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(3 * part.size()) +
                  "\r\nConnection: close\r\n\r\n" + part + part + part);
    } else {
      std::string chunked =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < 3; ++i) chunked += "100000;name=value\r\n" + part + "\r\n";
      ScriptedServer::send_all(fd, chunked + "0\r\nX-Done: yes\r\n\r\n");
    }
  });
  // Megabytes through the parser take seconds under a sanitizer, and tens of seconds when
  // the machine runs several such suites at once.
  HttpAgent agent(with_timeout(3 * test::PATIENCE));
  // Both answers carry Connection: close, so each of the two requests opens its own connection,
  // and each must yield the full 3 MiB.
  for (int i = 0; i < 2; ++i) {
    auto r = agent.request({"GET", url(server, "/"), {}, ""});
    ASSERT_TRUE(r.has_value()) << i << " " << transport_error_name(r.error());
    EXPECT_EQ(r->body.size(), 3 * part.size()) << i;
  }
}

// A body that keeps trickling in, never finished, ends at the deadline.
TEST(HttpAgent, TricklingBodyEndsAtTheDeadline) {
  // Lets the test stop the trickling handler once the client has given up.
  std::atomic<bool> done{false};
  ScriptedServer server([&](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    while (!done) {
      // One one-byte chunk per millisecond means data never stops arriving, so only a deadline
      // over the whole exchange ends it.
      if (::send(fd, "1\r\na\r\n", 6, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  HttpAgent agent(with_timeout(500ms));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = agent.request({"GET", url(server, "/"), {}, ""});
  const auto took = std::chrono::steady_clock::now() - t0;
  // Set after the time is measured, so stopping the handler does not shorten the interval being
  // checked.
  done = true;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::timeout);
  // Generous slack for a loaded machine; an unbounded read overran by seconds.
  EXPECT_LT(took, 5s);
}

// The head is handed over before the body arrives, and the deadline still bounds the body.
TEST(HttpAgent, HeadBeforeBodyUnderOneDeadline) {
  std::atomic<bool> head_seen{false};
  ScriptedServer slow_body([&](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    // The body follows only once the client holds the head.
    test::eventually([&] { return head_seen.load(); });
    ScriptedServer::send_all(fd, "body");
  });
  HttpAgent agent(with_timeout(test::PATIENCE));
  auto exchange = agent.start({"GET", url(slow_body, "/"), {}, ""});
  ASSERT_TRUE(exchange.has_value());
  EXPECT_EQ(exchange->head().status, 200u);
  // Set only after head() has been checked, and the handler sends the body only after that. So
  // start() returned before any body byte existed.
  head_seen = true;
  EXPECT_EQ(exchange->read_body().value_or(""), "body");

  ScriptedServer stalled_body([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    ScriptedServer::wait_closed(fd);  // the body never comes
  });
  // Long enough for the head to arrive on a busy machine.
  HttpAgent fast(with_timeout(1000ms));
  // start() succeeds on the head alone; the four missing body bytes then run into the 1000 ms
  // deadline.
  auto stalled = fast.start({"GET", url(stalled_body, "/"), {}, ""});
  ASSERT_TRUE(stalled.has_value());
  auto body = stalled->read_body();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), TransportError::timeout);
}

TEST(HttpAgent, KeepsConnectionsAliveAndRecoversFromStaleOnes) {
  // Counts requests answered across all connections; each handler run stops early if a read comes
  // back empty.
  int requests = 0;
  ScriptedServer server([&](int fd, int) {
    // Answers two requests on the connection, then closes it.
    for (int i = 0; i < 2; ++i) {
      if (ScriptedServer::read_request(fd).empty()) return;
      ++requests;
      ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  HttpAgent agent;
  // Five requests over connections that serve two each need 2 + 2 + 1, that is three accepts. This
  // shows that live connections are reused and that one the server closed does not surface as an
  // error.
  for (int i = 0; i < 5; ++i) {
    auto r = agent.request({"GET", url(server, "/"), {}, ""});
    ASSERT_TRUE(r.has_value()) << i << " " << transport_error_name(r.error());
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(requests, 5);
  EXPECT_EQ(server.accepted(), 3);
}

// A plain "localhost" name goes through the system resolver, since no resolver is injected.
TEST(HttpAgent, SystemResolverFindsLocalhost) {
  ScriptedServer server([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  HttpAgent agent;
  auto r =
      agent.request({"GET", "http://localhost:" + std::to_string(server.port()) + "/", {}, ""});
  ASSERT_TRUE(r.has_value()) << transport_error_name(r.error());
  EXPECT_EQ(r->head.status, 200u);
}

// More look-ups at once than there are look-up threads: the ones that wait their turn
// are answered too.
TEST(HttpAgent, ManyLookupsAtOnce) {
  ScriptedServer server([](int fd, int) {
    ScriptedServer::read_request(fd);
    ScriptedServer::send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  // Each of the 12 threads has its own agent and counts only a 204, so any failed or different
  // answer leaves answered short of 12.
  constexpr int CALLERS = 12;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.emplace_back([&] {
      HttpAgent agent(with_timeout(test::PATIENCE));
      auto r =
          agent.request({"GET", "http://localhost:" + std::to_string(server.port()) + "/", {}, ""});
      if (r && r->head.status == 204) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), CALLERS);
}

TEST(HttpAgent, InjectedResolver) {
  ScriptedServer server([](int fd, int) {
    const auto req = ScriptedServer::read_request(fd);
    // The peer replies 400 unless Host names api.broker.test. A 200 therefore shows that Host
    // keeps the URL's name even though the address came from the injected resolver.
    const bool host_ok = req.find("\r\nHost: api.broker.test:") != std::string::npos;
    ScriptedServer::send_all(fd, host_ok ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                         : "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n");
  });
  HttpAgentOptions options;
  options.resolver =
      [](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
    // nullopt marks a name as unknown, which the agent reports as dns.
    if (host != "api.broker.test") return std::nullopt;
    return std::vector{boost::asio::ip::make_address("127.0.0.1")};
  };
  HttpAgent agent(options);
  auto r = agent.request(
      {"GET", "http://api.broker.test:" + std::to_string(server.port()) + "/", {}, ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head.status, 200u);
  auto unknown = agent.request({"GET", "http://other.test/", {}, ""});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), TransportError::dns);
}

}  // namespace
}  // namespace kr::net

namespace kr::net {
namespace {

// A test authority and a server certificate for api.broker.test, served by
// `openssl s_server -www` on a loopback port.
class TlsPeer : public testing::Test {
 protected:
  // Returns the shell's status from std::system; the assertions below expect 0.
  static int sh(const std::string& command) { return std::system(command.c_str()); }

  void SetUp() override {
    const auto d = dir_.path().string();
    // The subjectAltName extension makes the server certificate valid only for api.broker.test,
    // which the wrong-host test relies on.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:api.broker.test\n";
    const std::string quiet = " >/dev/null 2>&1";
    // A self-signed authority, TestCA, with a two-day validity; it signs the server certificate.
    ASSERT_EQ(sh("cd " + d +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                 "-nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" +
                 quiet),
              0);
    // A second authority that signs nothing, used for the untrusted case.
    ASSERT_EQ(sh("cd " + d +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                 "-nodes -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA" +
                 quiet),
              0);
    // A server key and signing request, then the certificate signed by TestCA with the name taken
    // from ext.cnf.
    ASSERT_EQ(sh("cd " + d +
                 " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-keyout srv.key -out srv.csr -subj /CN=api.broker.test" +
                 quiet +
                 " && "
                 "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-out srv.pem -days 2 -extfile ext.cnf" +
                 quiet),
              0);
    // The server takes a port of the system's choosing and says which once it listens
    // ("ACCEPT 127.0.0.1:<port>"), so no other process can come between.
    const auto said = dir_ / "s_server.out";
    // The child points its stdout at s_server.out before exec, so the parent can read the ACCEPT
    // line from that file.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::execlp("openssl", "openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert",
               (d + "/srv.pem").c_str(), "-key", (d + "/srv.key").c_str(),
               static_cast<char*>(nullptr));
      // Reached only if exec fails. _Exit ends the child without running exit handlers or flushing
      // the stdio state it copied from the test.
      std::_Exit(127);
    }
    const bool listening = test::eventually(
        [&] {
          std::ifstream in(said);
          std::string word, where;
          while (in >> word)
            if (word == "ACCEPT" && in >> where && where.starts_with("127.0.0.1:")) {
              port_ = static_cast<std::uint16_t>(std::stoi(where.substr(10)));
              return true;
            }
          // Without that line, keep waiting while the process lives. Once it has exited, stop with
          // port_ still 0, so the assertion below reports the failure.
          if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
          pid_ = -1;  // it ended: no use waiting
          return true;
        },
        test::PATIENCE, 20ms);
    ASSERT_TRUE(listening && port_ != 0) << "openssl s_server did not start";
  }

  // pid_ is -1 when the fork never ran or the server had already exited and been reaped, so only a
  // live child is killed.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  HttpAgentOptions options(const std::string& ca_file) {
    HttpAgentOptions o;
    o.timeout = test::PATIENCE;
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ctx->load_verify_file((dir_ / ca_file).string());
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    o.tls = ctx;
    o.resolver = [](const std::string&) -> std::optional<std::vector<boost::asio::ip::address>> {
      return std::vector{boost::asio::ip::make_address("127.0.0.1")};
    };
    return o;
  }

  // https URL on the s_server port, with whatever host name the test wants checked.
  std::string url(const std::string& host) {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The right authority and the name in the certificate: the handshake succeeds and s_server -www
// answers 200.
TEST_F(TlsPeer, TrustedAuthorityAndMatchingHost) {
  HttpAgent agent(options("ca.pem"));
  auto r = agent.request({"GET", url("api.broker.test"), {}, ""});
  ASSERT_TRUE(r.has_value()) << transport_error_name(r.error());
  EXPECT_EQ(r->head.status, 200u);
}

// Both failures are tls: the wrong name with the trusted authority, and the right name with an
// authority that did not sign the certificate.
TEST_F(TlsPeer, CertificateForAnotherHostOrUntrustedAuthorityFails) {
  HttpAgent wrong_host(options("ca.pem"));
  auto r = wrong_host.request({"GET", url("other.broker.test"), {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::tls);

  HttpAgent untrusted(options("other.pem"));
  auto u = untrusted.request({"GET", url("api.broker.test"), {}, ""});
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error(), TransportError::tls);
}

}  // namespace
}  // namespace kr::net
