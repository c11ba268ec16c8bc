/*
 * Runs an HttpServer on a real socket and checks what a client sees on the wire. The fixture
 * registers its routes in a router, `start` builds a listener for the transport under test and
 * hands both to a running server, and the tests then send raw or formed requests to its address. A
 * shared gate holds blocking handlers in place, so tests about limits, pools and shutdown can tell
 * when a handler is inside before they act. Limits go into the settings before `start`. The last
 * tests need no fixture: they try several I/O threads and the address forms of `listenTCP`.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "server/http_server.hpp"
#include "server/server_fixture.hpp"
#include "support/uds_http.hpp"

namespace tolvin {
namespace {

using testing::Gate;
using testing::GateOpener;
using testing::HttpConn;
using testing::RunningServer;
using testing::TempDir;
using namespace std::chrono_literals;

// 52 bytes with the final line feed, a number the keep-alive test expects in Content-Length. A
// change to this text has to change that number too.
constexpr std::string_view kHealth = "{\"plugin\":\"tolvin\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n";

// A quick route with a fixed JSON answer, as a health probe has.
void handleHealth(const HttpReq&, HttpRes& res) {
  res.set(http::field::content_type, "application/json");
  res.body() = kHealth;
}

// The parameter of the suite: `start` picks the listener by it, and nothing else in the fixture
// depends on it.
enum class Transport { Tcp, Unix };

// A server over the transport under test with /health, an echo, a blocking route held at a
// gate, and a handler that throws.
class ServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Routes are registered here, before `start` passes the router to the server, so a test only has
  // to choose its settings.
  ServerTest() {
    router_.handle("/health", handleHealth, Router::Kind::Quick);
    router_.handle(
        "/echo",
        [](const HttpReq& req, HttpRes& res) {
          res.set(http::field::content_type, "text/plain");
          // The method and a space come before the body, so a test can see both which request was
          // answered and how its body was framed. For POST this adds 5 bytes to the body's length.
          res.body() = std::string(req.method_string()) + " " + req.body();
        },
        Router::Kind::Quick);
    router_.handle(
        "/block",
        [this](const HttpReq&, HttpRes& res) {
          // Counts the handler as entered and then holds its thread until the gate opens. A test
          // that waits for that count knows the request has reached the handler.
          gate_.pass();
          res.body() = "released";
        },
        Router::Kind::Blocking);
    // The same gate on a route whose answer may take longer than the server's write limit.
    router_.handle(
        "/block-long",
        [this](const HttpReq&, HttpRes& res) {
          gate_.pass();
          res.body() = "released late";
        },
        Router::Kind::Blocking, 20s);
    router_.handle(
        "/throw", [](const HttpReq&, HttpRes&) { throw std::runtime_error("boom"); }, Router::Kind::Quick);
  }

  // Has to come before `connect`, which takes the address from the running server. The Unix socket
  // lies in the test's own temporary folder, so tests do not meet on one path.
  void start(ServerSettings settings = {}) {
    Listener l = GetParam() == Transport::Tcp ? testing::mustListenTCP()
                                              : testing::mustListenUnix(dir_.file("s.sock"));
    server_ = std::make_unique<RunningServer>(router_, settings, std::move(l));
  }

  HttpConn connect() {
    auto c = HttpConn::connect(server_->address());
    // An EXPECT, because ASSERT macros return without a value and can't be used in a function that
    // returns one.
    EXPECT_TRUE(c.ok());
    return c;
  }

  // The order of these members matters, since they are destroyed from the last to the first. The
  // server goes before the gate its handlers wait at, the router it was built from and the folder
  // that holds its socket.
  TempDir dir_;
  Router router_;
  Gate gate_;
  std::unique_ptr<RunningServer> server_;
  GateOpener opener_{gate_};  // opens before the server is stopped and its workers are joined
};

TEST_P(ServerTest, KeepsTheConnectionAliveAcrossRequests) {
  start();
  auto c = connect();
  // All four requests use one connection. GET comes again after HEAD, so a body wrongly sent for
  // HEAD would be left in the stream and spoil the next answer.
  for (std::string method : {"GET", "POST", "HEAD", "GET"}) {
    SCOPED_TRACE(method);
    auto a = c.request(method, "/health", method == "POST" ? "{\"x\":1}" : "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->header("content-type"), "application/json");
    // HEAD has to announce the length GET would have, 52, although its body is empty.
    EXPECT_EQ(a->header("content-length"), "52");
    EXPECT_EQ(a->body, method == "HEAD" ? "" : kHealth);
    EXPECT_TRUE(a->keepAlive);
    EXPECT_TRUE(a->has("date"));
  }
}

TEST_P(ServerTest, AnswersPipelinedRequestsInOrder) {
  start();
  auto c = connect();
  // Three requests leave in one send, before any answer is read. The first body is framed by
  // Content-Length and the second by chunks, and the next request starts right after each. Reading
  // one byte too many or too few would break the request that follows.
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nonePOST /echo HTTP/1.1\r\nHost: t\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a1 = c.read(), a2 = c.read(), a3 = c.read();
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_EQ(a1->body, "POST one");
  EXPECT_EQ(a2->body, "POST two");
  EXPECT_EQ(a3->body, kHealth);
}

TEST_P(ServerTest, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  start();
  struct Case {
    std::string request;
    std::string connection;
    bool closes;
  };
  // HTTP/1.1 keeps a connection open unless told otherwise, and HTTP/1.0 closes it unless asked to
  // keep it. The third case checks that the answer says so openly, as a 1.0 client can't assume
  // it.
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /health HTTP/1.0\r\n\r\n", "close", true},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto c = connect();
    ASSERT_TRUE(c.send(tc.request));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
    EXPECT_EQ(a->header("connection"), tc.connection);
    if (tc.closes) {
      EXPECT_TRUE(c.waitClosed());
    }
  }
}

TEST_P(ServerTest, MalformedRequestsGet400AndClose) {
  start();
  // In order: no request line, an unknown version, a header without a colon, a length that is no
  // number, an empty target, and a chunk size that is not hexadecimal. The last one has a valid
  // header and fails only in the body. After such input the start of the next request is unknown,
  // so the connection has to close.
  for (std::string bad :
       {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n", "GET  HTTP/1.1\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    SCOPED_TRACE(bad);
    auto c = connect();
    ASSERT_TRUE(c.send(bad));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400u);
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_TRUE(c.waitClosed());
  }
}

TEST_P(ServerTest, OversizedHeadersGet431) {
  start();
  auto c = connect();
  // A value of 20480 bytes has to be refused, while the next test needs 15360 bytes to pass.
  // Together they keep the header limit between the two sizes.
  std::string req = "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n";
  ASSERT_TRUE(c.send(req));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431u);
  EXPECT_TRUE(c.waitClosed());
}

TEST_P(ServerTest, HeadersJustUnderTheLimitAreServed) {
  start();
  auto c = connect();
  std::string req = "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(15 * 1024, 'a') + "\r\n\r\n";
  ASSERT_TRUE(c.send(req));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
}

TEST_P(ServerTest, OversizedBodiesGet413) {
  start();
  {
    SCOPED_TRACE("declared length");
    auto c = connect();
    // The declared length is 1024 * 1024 + 1, one byte over the limit, but only 4096 bytes follow.
    // The answer therefore has to come from the header alone; a server that waited for the whole
    // body would not answer here.
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n" + std::string(4096, 'b')));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413u);
    EXPECT_EQ(a->body, "{\"error\":\"request body too large\"}\n");
    EXPECT_TRUE(c.waitClosed());
  }
  {
    SCOPED_TRACE("chunked");
    auto c = connect();
    std::string chunk = std::string(64 * 1024, 'c');
    std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hexadecimal 10000 is 65536, the size of one chunk. Sixteen chunks make exactly 1048576
    // bytes, so the seventeenth goes over the limit. No length is declared, so the server has to
    // count as it reads.
    for (int i = 0; i < 17; ++i) req += "10000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    // The result is not asserted, since the server may refuse the body and close before all chunks
    // are sent.
    c.send(req);
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413u);
  }
  {
    SCOPED_TRACE("exactly the limit");
    auto c = connect();
    // The limit itself is still allowed. The echo then returns 1048576 bytes and the 5 of "POST ".
    auto a = c.request("POST", "/echo", std::string(1024 * 1024, 'd'));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->body.size(), 5 + 1024 * 1024u);
  }
}

TEST_P(ServerTest, AnswersExpectContinueBeforeTheBody) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim answer is read before any byte of the body is sent. With the body sent first, a
  // server that ignored Expect could not be told from one that waits.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(c.send("hello"));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST hello");
}

TEST_P(ServerTest, AThrowingHandlerAnswers500) {
  start();
  auto c = connect();
  auto a = c.request("GET", "/throw");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500u);
  EXPECT_TRUE(c.waitClosed());
}

TEST_P(ServerTest, ABlockedHandlerDoesNotDelayOtherConnections) {
  start();
  auto blocked = connect();
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without this wait the health requests might be answered before the handler blocks, and the
  // test would prove nothing.
  ASSERT_TRUE(gate_.waitEntered(1));
  for (int i = 0; i < 3; ++i) {
    auto a = testing::fetch(server_->address(), "GET", "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
  }
  gate_.open();
  auto a = blocked.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "released");
}

TEST_P(ServerTest, ManyBlockedHandlersRunAtOnce) {
  start();
  std::vector<HttpConn> conns;
  // The connections stay in the vector, so all eight requests are pending together. The gate opens
  // only after eight entries; a pool with fewer threads would never reach that count.
  for (int i = 0; i < 8; ++i) {
    conns.push_back(connect());
    ASSERT_TRUE(conns.back().send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // All eight wait at the gate together: the pool grew to hold them.
  ASSERT_TRUE(gate_.waitEntered(8));
  gate_.open();
  for (auto& c : conns) {
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "released");
  }
}

TEST_P(ServerTest, IdleConnectionsDoNotStopHealth) {
  start();
  std::vector<HttpConn> idle;
  // Fifty clients send nothing and one stops in the middle of a header name. None of them may hold
  // up a complete request on another connection.
  for (int i = 0; i < 50; ++i) idle.push_back(connect());
  auto half = connect();
  ASSERT_TRUE(half.send("GET /health HTTP/1.1\r\nHo"));
  auto a = testing::fetch(server_->address(), "GET", "/health");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, kHealth);
}

TEST_P(ServerTest, SlowHeadersAreCutAtTheHeaderLimit) {
  ServerSettings s;
  s.headerReadLimit = 200ms;
  start(s);
  auto c = connect();
  // The request line is complete, but the empty line that ends the headers never comes.
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n"));
  std::string extra;
  EXPECT_TRUE(c.waitClosed(10000ms, &extra));
  // The connection is cut without an error answer, so no bytes may arrive before the close.
  EXPECT_EQ(extra, "");
}

TEST_P(ServerTest, SlowBodiesAreCutAtTheReadLimit) {
  ServerSettings s;
  s.readLimit = 200ms;
  start(s);
  auto c = connect();
  // The headers are complete and 3 of the 10 announced body bytes are sent, so the read limit has
  // to act and not the header limit.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  std::string extra;
  EXPECT_TRUE(c.waitClosed(10000ms, &extra));
  EXPECT_EQ(extra, "");
}

TEST_P(ServerTest, IdleKeptAliveConnectionsCloseAtTheIdleLimit) {
  ServerSettings s;
  s.idleLimit = 200ms;
  start(s);
  auto c = connect();
  auto a = c.request("GET", "/health");
  ASSERT_TRUE(a);
  // The request did not ask for a close, so only the idle limit can end this connection.
  EXPECT_TRUE(c.waitClosed());
}

TEST_P(ServerTest, AHandlerPastTheWriteLimitLosesItsAnswer) {
  ServerSettings s;
  s.writeLimit = 200ms;
  start(s);
  auto c = connect();
  ASSERT_TRUE(c.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));
  std::string extra;
  // The close has to be seen while the handler still waits. If the gate opened first, "released"
  // could be sent in time.
  EXPECT_TRUE(c.waitClosed(10000ms, &extra));
  EXPECT_EQ(extra, "");
  gate_.open();
  // The server goes on serving others.
  auto h = testing::fetch(server_->address(), "GET", "/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200u);
}

TEST_P(ServerTest, ARouteWithItsOwnWriteLimitAnswersPastTheServersLimit) {
  ServerSettings s;
  s.writeLimit = 200ms;
  start(s);
  auto slow = connect();
  ASSERT_TRUE(slow.send("GET /block-long HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));
  // A request that came later under the server's limit is cut: that limit has passed for the first.
  auto cut = connect();
  ASSERT_TRUE(cut.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The count includes the handler of `slow`, which is still at the gate, so 2 means that both are
  // inside.
  ASSERT_TRUE(gate_.waitEntered(2));
  std::string extra;
  ASSERT_TRUE(cut.waitClosed(10000ms, &extra));
  EXPECT_EQ(extra, "");
  gate_.open();
  auto a = slow.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->body, "released late");
  // The connection goes on under the server's limits.
  auto h = slow.request("GET", "/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, kHealth);
}

TEST_P(ServerTest, GracefulShutdownClosesIdleConnectionsAndFinishesRequests) {
  start();
  auto idle = connect();
  ASSERT_TRUE(idle.request("GET", "/health"));
  auto busy = connect();
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));

  // Gives a future and does not wait, which the test needs: the busy request can finish only after
  // the gate is opened further down.
  auto done = server_->shutdown();
  EXPECT_TRUE(idle.waitClosed());
  // The listener is closed: new connections are refused.
  EXPECT_FALSE(HttpConn::connect(server_->address()).ok());

  gate_.open();
  auto a = busy.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "released");
  // The client did not ask for this. The server adds it because it is shutting down, and closes
  // after the answer.
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_TRUE(busy.waitClosed());
  // Waiting with a limit makes a stuck shutdown a failed test, where `get` alone would block for
  // good.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST_P(ServerTest, GracefulShutdownGivesUpAtItsLimit) {
  ServerSettings s;
  s.shutdownLimit = 100ms;
  start(s);
  auto busy = connect();
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The gate stays shut for the rest of the test, so the shutdown can't finish and has to run into
  // its 100 ms.
  ASSERT_TRUE(gate_.waitEntered(1));
  auto done = server_->shutdown();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get().text(), "context deadline exceeded");
  // The handler is still inside after the shutdown gave up. The fixture's opener releases it when
  // the test ends.
  EXPECT_FALSE(server_->server().quiet());
}

// Every TEST_P above runs once for each transport, with Tcp or Unix at the end of its name.
INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(Transport::Tcp, Transport::Unix),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "Unix"; });

TEST(ServerIoThreadsTest, SeveralIoThreadsServeKeepAlive) {
  Router router;
  router.handle("/health", handleHealth, Router::Kind::Quick);
  ServerSettings s;
  s.ioThreads = 3;
  RunningServer server(router, s, testing::mustListenTCP());
  std::vector<std::thread> clients;
  // Shared by the four client threads, hence atomic. Each adds up to 50, so one failed or wrong
  // answer leaves the sum below 200.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      auto c = HttpConn::connect(server.address());
      for (int i = 0; i < 50; ++i) {
        auto a = c.request("GET", "/health");
        if (a && a->body == kHealth) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 200);
}

TEST(ListenerTest, TcpAddressForms) {
  for (std::string addr : {"127.0.0.1:0", "[::1]:0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    auto [l, err] = listenTCP(addr);
    // Only the IPv6 loopback may be passed over, and only for this error; any other failure still
    // fails the test.
    if (err && addr == "[::1]:0" && err.text().find("Cannot assign") != std::string::npos)
      continue;  // no IPv6
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(l.kind(), Listener::Kind::Tcp);
    // Port 0 asks the system for a free port, and the address has to name the one it gave. The
    // last colon is searched for because an IPv6 address has colons of its own.
    EXPECT_NE(l.address().substr(l.address().rfind(':')), ":0");
  }
  auto [wild, werr] = listenTCP(":0");
  ASSERT_FALSE(werr) << werr.text();
  auto port = wild.address().substr(wild.address().rfind(':'));
  // Every interface: loopback reaches it.
  EXPECT_TRUE(HttpConn::connect("127.0.0.1" + port).ok());
}

TEST(ListenerTest, BadTcpAddressesFail) {
  // In order: no colon, no port, IPv6 without brackets, a number above 255, and a port that is not
  // a number.
  for (std::string addr : {"5000", "127.0.0.1", "::1:5000", "256.1.1.1:80", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(addr);
    auto [l, err] = listenTCP(addr);
    EXPECT_TRUE(err);
    EXPECT_FALSE(l);
  }
}

TEST(ListenerTest, TakenPortFails) {
  // Stays in scope to the end, so its port is still taken when the second bind is tried.
  auto first = testing::mustListenTCP();
  auto [l, err] = listenTCP(first.address());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "listen tcp " + first.address() + ": bind: Address already in use");
}

}  // namespace
}  // namespace tolvin
