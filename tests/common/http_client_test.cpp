/*
 * Drives the HTTP client against a fake server running in the same process, whose handler picks
 * the reply or the fault for each request. The tests then look at both ends: what send returned,
 * and which requests and connections the server counted. Two kinds of failure are kept apart
 * throughout: err means no usable answer came, while bodyErr means the status arrived but the body
 * did not come whole. Connection counts are exact in several tests, so a change to pooling or
 * retrying shows up here even when every answer is right.
 */
#include "common/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <thread>

#include "support/env_guard.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;
using testing::FakeReply;
using testing::Fault;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::TestCertificate;

// Ignores proxy variables, so the environment of the test run cannot send these requests
// elsewhere. Tests that wait for a timeout pass a short one instead of the ten seconds.
HttpClientOptions direct(Duration timeout = std::chrono::seconds(10)) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.proxyFromEnv = false;
  return o;
}

FakeReply ok(std::string body = "hello") {
  return FakeReply::Status(200, std::move(body));
}

TEST(HttpClient, SendsMethodTargetHeadersAndBody) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string wantBody;
    // nullopt demands that the header is absent, which differs from "0": a POST without a body
    // declares length 0, while a GET or DELETE without one sends no length at all.
    std::optional<std::string> wantContentLength;
  };
  // Targets must arrive byte for byte, so %2F may not turn into a slash on the way. The PUT body
  // is built with an explicit length because a plain literal would end at its NUL byte.
  const Case cases[] = {
      {"GET",
       "/api2/json/nodes?x=1&y=a%20b",
       {{"Authorization", "PVEAPIToken=a!b=c"}},
       std::nullopt,
       "",
       std::nullopt},
      {"POST", "/hosts", {{"Content-Type", "application/json"}}, R"({"a":1})", R"({"a":1})", "7"},
      {"POST", "/empty", {}, std::nullopt, "", "0"},
      {"PUT", "/x/y", {{"X-Api-Key", "k"}}, std::string("a\0b", 3), std::string("a\0b", 3), "3"},
      {"DELETE", "/hosts/a%2Fb?mac=aa%3Abb", {}, std::nullopt, "", std::nullopt},
      {"PATCH", "/p", {}, "{}", "{}", "2"},
  };
  FakeHttpServer server([](const RecordedRequest&) { return ok(); });
  HttpClient client(direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // One server serves all the cases, so the record is emptied first; otherwise reqs[0] would be
    // the request of an earlier case.
    server.clear();
    auto [resp, err] = client.send({c.method, server.url() + c.target, c.headers, c.body});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "hello");
    EXPECT_FALSE(resp.bodyErr);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    EXPECT_EQ(reqs[0].header("Content-Length"), c.wantContentLength);
    for (const auto& [k, v] : c.headers) EXPECT_EQ(reqs[0].header(k), v) << k;
    // libcurl's defaults stay out: no form type, no 100-continue, no Accept.
    if (!c.body) {
      EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
    }
    EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
    EXPECT_EQ(reqs[0].header("Accept"), std::nullopt);
  }
}

TEST(HttpClient, RejectsHeaderLineBreaks) {
  FakeHttpServer server([](const RecordedRequest&) { return ok(); });
  HttpClient client(direct());
  // Besides line breaks, which would let a value start a header of its own, an empty name and a
  // NUL inside a value are refused as well.
  const std::pair<std::string, std::string> bad[] = {{"X-Key", "a\r\nX-Evil: 1"},
                                                     {"X-Key", "a\nb"},
                                                     {"X-Bad\r\nName", "v"},
                                                     {"", "v"},
                                                     {"X-Key", std::string("a\0b", 3)}};
  for (const auto& h : bad) {
    SCOPED_TRACE(h.first + "=" + h.second);
    auto [resp, err] = client.send({"GET", server.url() + "/", {h}, std::nullopt});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr("header"));
  }
  // The refusal has to come before anything is sent: after all the bad headers the server has
  // still seen no request.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, ReturnsEveryStatusWithItsBody) {
  // An error status is still an answer. err stays empty for 404 or 503 just as for 200, so callers
  // have to look at resp.status themselves.
  for (int status : {200, 201, 204, 301, 400, 401, 404, 409, 500, 503}) {
    SCOPED_TRACE(status);
    // HTTP allows no body with a 204, so that case expects an empty one.
    std::string body = status == 204 ? "" : "body of " + std::to_string(status);
    FakeHttpServer server([&](const RecordedRequest&) {
      FakeReply r = FakeReply::Status(status, body);
      r.headers = {{"X-Answer", "yes"}};
      return r;
    });
    HttpClient client(direct());
    auto [resp, err] = client.send({"GET", server.url() + "/s", {}, std::nullopt});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(resp.body, body);
    EXPECT_FALSE(resp.bodyErr);
    EXPECT_THAT(resp.headers, ::testing::Contains(std::pair<std::string, std::string>("X-Answer", "yes")));
  }
}

TEST(HttpClient, NoAnswerIsASendError) {
  struct Case {
    const char* name;
    Fault fault;
    std::string raw;
  };
  // In each case the peer fails before a complete, valid header block has arrived, so there is no
  // status to hand back. The garbage case gives its length of 7 because its first byte is NUL.
  const Case cases[] = {
      {"close without answer", Fault::kClose, ""},
      {"never answers", Fault::kHang, ""},
      {"not HTTP", Fault::kRaw, "HELLO THERE\r\n\r\n"},
      {"half a status line", Fault::kRaw, "HTTP/1.1 20"},
      {"headers cut", Fault::kRaw, "HTTP/1.1 200 OK\r\nContent-Le"},
      {"bad content length", Fault::kRaw, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz"},
      {"binary garbage", Fault::kRaw, std::string("\x00\xff\x16\x03\x01\x00\x00", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return FakeReply::WithFault(c.fault, c.raw); });
    // The hanging case can end only by timeout; 300 ms keeps it short.
    HttpClient client(direct(std::chrono::milliseconds(300)));
    auto [resp, err] = client.send({"GET", server.url() + "/x", {}, std::nullopt});
    ASSERT_TRUE(err);
    // The message starts with the method and the quoted URL, so a log line tells which request
    // failed.
    EXPECT_THAT(err.text(), HasSubstr("GET \"" + server.url() + "/x\": "));
  }
}

TEST(HttpClient, RefusedAndUnusableUrls) {
  HttpClient client(direct());
  auto refused = FakeHttpServer::refusedUrl() + "/x";
  auto [resp, err] = client.send({"GET", refused, {}, std::nullopt});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("GET \"" + refused + "\": "));
  EXPECT_TRUE(is(err, ErrConnectionRefused));  // nothing was sent: the caller may send it again
  EXPECT_TRUE(is(client.dial(refused, std::chrono::seconds(1)), ErrConnectionRefused));

  // These lack a scheme, a host or the double slash, or name another protocol. libcurl would guess
  // a scheme for some of them, so send must refuse what checkHttpUrl refuses.
  for (std::string url : {"", "ftp://127.0.0.1/x", "127.0.0.1:8006", "http://", "http:/reload", "https:pve",
                          "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(checkHttpUrl(url));
    EXPECT_TRUE(client.send({"GET", url, {}, std::nullopt}).err);
  }
  EXPECT_FALSE(checkHttpUrl("https://pve.example:8006/api2/json"));
}

TEST(HttpClient, BodyThatCannotBeReadIsABodyError) {
  const std::string body(4000, 'x');
  struct Case {
    const char* name;
    Fault fault;
    std::size_t maxBody;
    std::string want;
  };
  // The body has 4000 bytes, so a cap of 1000 is exceeded and one of 16 MiB is not. When the body
  // is both cut and over the cap, the cap is the error reported.
  const Case cases[] = {
      {"cut in the middle", Fault::kCutBody, 16 * 1024 * 1024, "read answer body of GET"},
      {"stalls in the middle", Fault::kStallBody, 16 * 1024 * 1024, "read answer body of GET"},
      {"over the cap", Fault::kNone, 1000, "read answer body: larger than 1000 bytes"},
      {"cut and over the cap", Fault::kCutBody, 1000, "read answer body: larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) {
      FakeReply r = FakeReply::Status(200, body);
      r.fault = c.fault;
      return r;
    });
    // Bounds the stalling case, which would otherwise wait out the ten seconds of direct().
    HttpClientOptions o = direct(std::chrono::milliseconds(500));
    o.maxBody = c.maxBody;
    HttpClient client(o);
    auto [resp, err] = client.send({"GET", server.url() + "/b", {}, std::nullopt});
    // The status line and headers came through, so send itself succeeds and the caller can still
    // act on the status; only bodyErr tells that the body is incomplete.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 200);
    ASSERT_TRUE(resp.bodyErr);
    EXPECT_THAT(resp.bodyErr.text(), HasSubstr(c.want));
    // The bound is 2000 bytes for the uncapped cut and stall cases and 1000 for the capped ones:
    // min(4000 / 2, maxBody).
    EXPECT_LE(resp.body.size(), std::min(body.size() / 2, c.maxBody));
  }
}

TEST(HttpClient, CapsChunkedAndUndeclaredBodies) {
  // Neither a chunked body nor one delimited by the close declares its length up front.
  const std::string big(300 * 1024, 'y');
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    FakeHttpServer server([&](const RecordedRequest&) {
      std::string raw = "HTTP/1.1 200 OK\r\n";
      if (chunked) {
        raw += "Transfer-Encoding: chunked\r\n\r\n";
        // 4096 is 1000 in hexadecimal, the size line of each chunk. The 307200 bytes make exactly
        // 75 chunks; a length that is no multiple of 4096 would need a different size line for the
        // last one.
        for (std::size_t i = 0; i < big.size(); i += 4096) raw += "1000\r\n" + big.substr(i, 4096) + "\r\n";
        raw += "0\r\n\r\n";
      } else {
        raw += "Connection: close\r\n\r\n" + big;
      }
      return FakeReply::WithFault(Fault::kRaw, raw);
    });
    HttpClientOptions o = direct();
    o.maxBody = 64 * 1024;
    HttpClient client(o);
    auto [resp, err] = client.send({"GET", server.url() + "/big", {}, std::nullopt});
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(resp.bodyErr);
    EXPECT_EQ(resp.bodyErr.text(), "read answer body: larger than 65536 bytes");
    // The part already read may be kept, but it never exceeds the cap, so the cap also bounds the
    // memory held for the body.
    EXPECT_LE(resp.body.size(), 64u * 1024);
  }
}

TEST(HttpClient, SlowAnswerWithinTheLimitOrWithoutLimitArrivesWhole) {
  // Zero and negative timeouts both mean no limit, so neither may cut the slow answer short.
  for (Duration timeout :
       {Duration(std::chrono::seconds(10)), Duration(0), Duration(std::chrono::seconds(-1))}) {
    SCOPED_TRACE(timeout.count());
    FakeHttpServer server([](const RecordedRequest&) {
      FakeReply r = FakeReply::Status(200, std::string(100, 'z'));
      r.fault = Fault::kSlow;
      r.slowChunk = 40;
      r.slowDelay = std::chrono::milliseconds(5);
      return r;
    });
    HttpClient client(direct(timeout));
    auto [resp, err] = client.send({"GET", server.url() + "/slow", {}, std::nullopt});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.body, std::string(100, 'z'));
    EXPECT_FALSE(resp.bodyErr);
  }
}

TEST(HttpClient, SubMillisecondLimitStillLimits) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::WithFault(Fault::kHang); });
  // Cut down to whole milliseconds, 300 us would become 0, which libcurl takes as no timeout, and
  // the request to the hanging server would not end.
  HttpClient client(direct(std::chrono::microseconds(300)));
  EXPECT_TRUE(client.send({"GET", server.url() + "/", {}, std::nullopt}).err);
}

TEST(HttpClient, ReusesOneConnectionAcrossRequestsAndThreads) {
  FakeHttpServer server([](const RecordedRequest&) { return ok(); });
  HttpClient client(direct());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client.send({"GET", server.url() + "/k", {}, std::nullopt}).err);
  EXPECT_EQ(server.accepts(), 1u);

  // Sequential requests from different threads share the pool too.
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next one starts, so the single pooled connection is idle
    // again whenever it is needed.
    std::thread t([&] { EXPECT_FALSE(client.send({"GET", server.url() + "/t", {}, std::nullopt}).err); });
    t.join();
  }
  EXPECT_EQ(server.accepts(), 1u);

  // A server that closes after its answer costs a new connection, not an error.
  server.setHandler([](const RecordedRequest&) {
    FakeReply r = ok();
    r.close = true;
    return r;
  });
  // The first still goes over the kept connection, which the server then closes.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.send({"GET", server.url() + "/c", {}, std::nullopt}).err);
  // One kept connection plus two new ones: the first request uses up the old connection, and the
  // second and third each have to open their own.
  EXPECT_EQ(server.accepts(), 3u);
}

// A peer that drops a reused connection right after reading the request on it: libcurl would
// send the request again on a new connection, and for a write the peer would apply it twice (a
// POST to an array appends twice). A write reaches the peer once: on a connection of its own, so
// it is answered; and when its own connection is dropped, it fails.
TEST(HttpClient, AWriteReachesThePeerAtMostOnce) {
  for (bool dropEveryWrite : {false, true}) {
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(method + (dropEveryWrite ? " dropped" : " on a reused connection"));
      // Counts the requests seen on each connection. It is declared before the server because the
      // handler holds a reference to it.
      std::map<std::size_t, int> perConnection;
      FakeHttpServer server([&](const RecordedRequest& r) {
        // The second request on any connection is dropped. The warm-up GET is the first on its
        // connection, so a write sent over that one would be lost, while a write on a fresh
        // connection counts as 1 and is answered. With dropEveryWrite even the fresh one is
        // dropped.
        bool drop = ++perConnection[r.connection] > 1 || (dropEveryWrite && r.path() == "/routes");
        return drop ? FakeReply::WithFault(Fault::kClose) : ok();
      });
      HttpClient client(direct());
      ASSERT_FALSE(client.send({"GET", server.url() + "/warm", {}, std::nullopt}).err);
      auto [resp, err] = client.send({method, server.url() + "/routes", {}, std::string("{}")});
      EXPECT_EQ(bool(err), dropEveryWrite) << err.text();
      EXPECT_EQ(is(err, ErrConnectionLost), dropEveryWrite);  // it may have been applied
      auto reqs = server.requests();
      // Counted at the server, since a silent resend could look like a plain success or a single
      // failure to the caller.
      EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                              [](const RecordedRequest& r) { return r.path() == "/routes"; }),
                1);
    }
  }
  // A read is idempotent: on a reused connection that the peer drops, it goes out again and succeeds.
  std::map<std::size_t, int> perConnection;
  FakeHttpServer server([&](const RecordedRequest& r) {
    return ++perConnection[r.connection] == 1 ? ok() : FakeReply::WithFault(Fault::kClose);
  });
  HttpClient client(direct());
  ASSERT_FALSE(client.send({"GET", server.url() + "/warm", {}, std::nullopt}).err);
  EXPECT_FALSE(client.send({"GET", server.url() + "/again", {}, std::nullopt}).err);
  // The warm-up connection and the one opened for the repeat, where the GET is again the first
  // request and is answered.
  EXPECT_EQ(server.accepts(), 2u);
}

TEST(HttpClient, DialOpensAndClosesAConnectionOnly) {
  FakeHttpServer server([](const RecordedRequest&) { return ok(); });
  HttpClient client(direct());
  EXPECT_FALSE(client.dial(server.url(), std::chrono::seconds(1)));
  EXPECT_FALSE(client.dial(server.url(), std::chrono::seconds(1)));
  // The server takes the connections in from its backlog on its own thread.
  for (int i = 0; i < 200 && server.accepts() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 200 rounds of 10 ms, about two seconds, so a missing connection
  // fails here instead of hanging the test.
  EXPECT_EQ(server.accepts(), 2u);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, ConcurrentRequests) {
  // Echoes the target, so an answer handed to the wrong thread shows up as a body that does not
  // match.
  FakeHttpServer server([](const RecordedRequest& r) { return ok(r.target); });
  HttpClient client(direct());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto [resp, err] = client.send({"GET", server.url() + target, {}, std::nullopt});
        EXPECT_FALSE(err);
        EXPECT_EQ(resp.body, target);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.requestCount(), 80u);
  // At most one connection for each of the four threads: 80 requests may not open 80 connections.
  EXPECT_LE(server.accepts(), 4u);
}

TEST(HttpClient, Https) {
  TestCertificate cert;
  TestCertificate other;
  // The options hold only a pointer to the certificate, so cert is declared before the server and
  // outlives it.
  FakeHttpServer server([](const RecordedRequest&) { return ok("secret"); },
                        FakeHttpServerOptions{.tls = &cert});
  struct Case {
    const char* name;
    bool verify;
    std::string caFile;
    bool wantOk;
  };
  // An empty caFile leaves the system roots in charge, which do not know the test certificate.
  // Naming a file makes that certificate the one to trust, so the wrong file fails just the same.
  const Case cases[] = {
      {"verify against system roots", true, "", false},
      {"verify against another certificate", true, other.certFile(), false},
      {"verify against its certificate", true, cert.certFile(), true},
      {"no verification", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions o = direct();
    o.verifyTls = c.verify;
    o.caFile = c.caFile;
    HttpClient client(o);
    auto [resp, err] = client.send({"GET", server.url() + "/s", {}, std::nullopt});
    EXPECT_EQ(!err, c.wantOk) << err.text();
    if (c.wantOk) {
      EXPECT_EQ(resp.body, "secret");
    }
  }
}

TEST(HttpClient, IPv6Loopback) {
  FakeHttpServer server([](const RecordedRequest&) { return ok(); }, FakeHttpServerOptions{.ipv6 = true});
  HttpClient client(direct());
  auto [resp, err] = client.send({"GET", server.url() + "/6", {}, std::nullopt});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(resp.body, "hello");
}

TEST(HttpClient, EnvironmentProxyIsNeverUsedForLoopback) {
  FakeHttpServer proxy([](const RecordedRequest&) { return ok("via proxy"); });
  FakeHttpServer server([](const RecordedRequest&) { return ok("direct"); });
  // Both spellings are set because libcurl reads http_proxy only in lower case, while other
  // programs also use the upper-case name.
  testing::EnvGuard a("HTTP_PROXY", proxy.url());
  testing::EnvGuard b("http_proxy", proxy.url());
  testing::EnvGuard c("NO_PROXY", "");
  testing::EnvGuard d("no_proxy", "");
  for (bool fromEnv : {true, false}) {
    SCOPED_TRACE(fromEnv);
    HttpClientOptions o = direct();
    o.proxyFromEnv = fromEnv;
    HttpClient client(o);
    // Loopback has to be recognised by address and by the name localhost, with proxyFromEnv on as
    // well as off.
    for (const std::string& base : {server.url(), "http://localhost:" + std::to_string(server.port())}) {
      auto [resp, err] = client.send({"GET", base + "/p", {}, std::nullopt});
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(resp.body, "direct");
    }
  }
  EXPECT_EQ(proxy.requestCount(), 0u);

  // Any other host goes to the proxy when asked to.
  HttpClient client(HttpClientOptions{});
  // The .invalid domain is reserved and does not resolve, so an answer can come only through the
  // proxy. The default options take the proxy from the environment, unlike direct().
  auto [resp, err] = client.send({"GET", "http://quensel.invalid/hosts", {}, std::nullopt});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(resp.body, "via proxy");
  ASSERT_EQ(proxy.requestCount(), 1u);
  // A proxy gets the whole URL in the request line, not just the path, because it has to learn the
  // host from it.
  EXPECT_EQ(proxy.requests()[0].target, "http://quensel.invalid/hosts");
}

TEST(PercentEncode, Table) {
  struct Case {
    std::string in;
    std::string keep;
    bool plus;
    std::string want;
  };
  // Bytes are encoded one by one, so a two-byte UTF-8 letter gives two escapes. keep lets the
  // listed characters through and plus turns a space into a plus sign, but NUL is escaped even
  // when keep lists it.
  const Case cases[] = {
      {"abcXYZ019-._~", "", false, "abcXYZ019-._~"},
      {"a b/c:d", "", false, "a%20b%2Fc%3Ad"},
      {"a b/c:d", "/", true, "a+b/c%3Ad"},
      {"aa:bb:cc", "", false, "aa%3Abb%3Acc"},
      {"\xc3\xa9?&=#%", "", false, "%C3%A9%3F%26%3D%23%25"},
      {std::string("\0", 1), std::string("\0", 1), false, "%00"},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEncode(c.in, c.keep, c.plus), c.want);
  }
}

}  // namespace
}  // namespace tolvin
