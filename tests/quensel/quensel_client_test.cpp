/*
 * Checks each quensel client operation from two sides. Most tests hand the client an in-memory
 * transport that records requests and plays back a canned answer, so URLs, parsing and error texts
 * can be compared directly. Tests of the exact wire form, the body size limit and certificates go
 * through the libcurl transport to a local HTTP server instead. The error text shows the stage
 * that failed: "parse " for a bad base URL, "quensel connection error" for no answer, "quensel API
 * error" for a bad status, and an unprefixed message for an unreadable body.
 */
#include "quensel/quensel_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fakes/fake_transport.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using fakes::Answer;
using fakes::FakeTransport;
using fakes::reply;
using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;
using testing::FakeReply;
using testing::RecordedRequest;
using ::testing::StartsWith;
using testing::TestCertificate;

// Each row serves one lookup or parsing rule: an upper-case MAC with an unknown member, a file
// list joined by "|", three rows for one MAC of which the first has no file, a list starting with
// "|", and member names in other case. ReadsListings relies on the order and on the count of
// seven.
const char* kHosts = R"([
  {"mac":"BC:24:11:5E:7A:01","ip":"10.20.30.7","hostname":"web","file":"/etc/dnsmasq.d/pve1x30.conf","extra":1},
  {"mac":"bc:24:11:63:88:f1","ip":"10.20.30.22","hostname":"caddy-pve2","file":"/etc/dnsmasq.d/caddy.conf|/etc/dnsmasq.d/pve2x30.conf"},
  {"mac":"aa:bb:cc:dd:ee:01","ip":"10.20.30.50","hostname":"nofile","file":""},
  {"mac":"AA:BB:CC:DD:EE:01","ip":"10.20.30.51","hostname":"second","file":"/etc/dnsmasq.d/b.conf"},
  {"mac":"aa:bb:cc:dd:ee:01","ip":"10.20.30.52","hostname":"third","file":"/etc/dnsmasq.d/c.conf"},
  {"mac":"aa:bb:cc:dd:ee:02","ip":"10.20.30.53","hostname":"pipe","file":"|/etc/dnsmasq.d/d.conf"},
  {"MAC":"aa:bb:cc:dd:ee:03","IP":"10.20.30.54","HostName":"cased","File":"/etc/dnsmasq.d/e.conf"}
])";

// The recorded calls are compared as "GET /api/plugin/leases", so changing this path means
// changing those expectations too.
const std::string kBase = "https://quensel.lab:8443/api/plugin";

// A client over `transport`.
std::shared_ptr<QuenselClient> client(std::shared_ptr<const HttpTransport> transport,
                                      Duration timeout = Duration(0)) {
  // The added slashes make each test built on this helper also check trimming: the recorded path
  // must come out as /api/plugin/hosts, with no doubled slash.
  return std::make_shared<QuenselClient>(kBase + "//", "k3y", timeout, std::move(transport));
}

// A client over the libcurl transport, as the service builds it.
std::shared_ptr<QuenselClient> client(const FakeHttpServer& server, const std::string& key = "k3y") {
  // The server has to outlive the calls made through this client, because only its URL is passed
  // on.
  return NewQuenselClient(server.url() + "/api/plugin//", key, Duration(0));
}

// One transport that answers every request with `answer`.
std::shared_ptr<FakeTransport> answering(Answer answer) {
  // The answer is captured by copy because the handler runs after this function has returned,
  // possibly many times and from several threads.
  return std::make_shared<FakeTransport>([answer](const HttpRequest&) { return answer; });
}

TEST(QuenselClient, BaseKeyAndLimitOfEveryRequest) {
  struct Case {
    std::string base;
    std::string key;
    Duration timeout;
    std::string wantURL;
    Duration wantTimeout;
  };
  // A zero timeout becomes ten seconds, while five seconds and even minus one second reach the
  // request unchanged. The key " k " must keep its spaces.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api///", "", Duration(0), "http://127.0.0.1:8080/api/reload",
       std::chrono::seconds(10)},
      {"http://h", " k ", std::chrono::seconds(5), "http://h/reload", std::chrono::seconds(5)},
      {"http://h/", "k", std::chrono::seconds(-1), "http://h/reload", std::chrono::seconds(-1)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    auto transport = std::make_shared<FakeTransport>();
    transport->setHandler([](const HttpRequest&) { return reply(200); });
    QuenselClient c(tc.base, tc.key, tc.timeout, transport);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(c.Reload());
    auto reqs = transport->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, tc.wantURL);
    EXPECT_EQ(fakes::headerOf(reqs[0], "X-API-Key"), tc.key);
    EXPECT_EQ(reqs[0].timeout, tc.wantTimeout);
  }
}

// Over the wire: every operation's request exactly as it arrives (method, target, headers, body).
TEST(QuenselClient, SendsExactRequests) {
  struct Case {
    std::string name;
    std::function<Error(QuenselClient&)> call;
    std::string method;
    std::string target;
    // nullopt demands that the header is absent, which differs from a header with an empty value.
    std::optional<std::string> contentType;
    std::string body;
  };
  // Drops the value and keeps the error, so calls that return a result fit the same function type
  // as those that return a plain Error.
  auto ignore = [](auto r) { return r.err; };
  const Case cases[] = {
      {"GetLeases", [&](QuenselClient& c) { return ignore(c.GetLeases()); }, "GET", "/api/plugin/leases",
       std::nullopt, ""},
      {"GetHosts", [&](QuenselClient& c) { return ignore(c.GetHosts()); }, "GET", "/api/plugin/hosts",
       std::nullopt, ""},
      {"AddHost",
       [](QuenselClient& c) {
         return c.AddHost("BC:24:11:5E:7A:01", "10.20.30.7", "web", "/etc/dnsmasq.d/pve1x30.conf");
       },
       "POST", "/api/plugin/hosts", "application/json",
       R"({"file":"/etc/dnsmasq.d/pve1x30.conf","hostname":"web","ip":"10.20.30.7","mac":"BC:24:11:5E:7A:01"})"},
      {"AddHost escapes", [](QuenselClient& c) { return c.AddHost("a\"b", "<ip>", "x&y", "f\\g\n"); }, "POST",
       "/api/plugin/hosts", "application/json",
       R"({"file":"f\\g\n","hostname":"x\u0026y","ip":"\u003cip\u003e","mac":"a\"b"})"},
      {"DeleteHost",
       [](QuenselClient& c) { return c.DeleteHost("BC:24:11:5E:7A:01", "/etc/dnsmasq.d/pve1x30.conf"); },
       "DELETE", "/api/plugin/hosts/BC:24:11:5E:7A:01?file=%2Fetc%2Fdnsmasq.d%2Fpve1x30.conf", std::nullopt,
       ""},
      {"DeleteHost escapes",
       [](QuenselClient& c) { return c.DeleteHost("a b/c?d#e$&+=@~%", "my file&x=y+z|w.conf"); }, "DELETE",
       "/api/plugin/hosts/a%20b%2Fc%3Fd%23e$&+=@~%25?file=my+file%26x%3Dy%2Bz%7Cw.conf", std::nullopt, ""},
      {"DeleteHost empty", [](QuenselClient& c) { return c.DeleteHost("", ""); }, "DELETE",
       "/api/plugin/hosts/?file=", std::nullopt, ""},
      {"FindFileByMAC", [&](QuenselClient& c) { return ignore(c.FindFileByMAC("x")); }, "GET",
       "/api/plugin/hosts", std::nullopt, ""},
      {"Reload", [](QuenselClient& c) { return c.Reload(); }, "POST", "/api/plugin/reload", std::nullopt, ""},
  };
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::Json("[]"); });
  // The empty key checks that X-API-Key is still sent, with an empty value, rather than left out.
  for (const std::string key : {"k3y", ""}) {
    auto c = client(server, key);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + " key=" + key);
      // One server is shared by all cases, so its record is emptied first; otherwise the count
      // below would include earlier calls.
      server.clear();
      // The returned error is ignored on purpose, since only the request matters: FindFileByMAC
      // finds no host in the empty list the server sends.
      tc.call(*c);
      auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, tc.method);
      EXPECT_EQ(reqs[0].target, tc.target);
      EXPECT_EQ(reqs[0].header("X-API-Key"), key);
      EXPECT_EQ(reqs[0].header("Content-Type"), tc.contentType);
      EXPECT_EQ(reqs[0].body, tc.body);
    }
  }
}

TEST(QuenselClient, ReadsListings) {
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest& r) {
    // Picks the listing by the end of the URL, so one transport can serve both calls.
    if (r.url.ends_with("/leases")) {
      return fakes::jsonReply(
          R"([{"ip":"10.20.30.7","mac":"bc:24:11:5e:7a:01","hostname":"web01","expires":1760000000},{"mac":"aa:bb:cc:dd:ee:ff"}])");
    }
    return fakes::jsonReply(kHosts);
  });
  auto c = client(transport);
  auto leases = c->GetLeases();
  ASSERT_FALSE(leases.err) << leases.err.text();
  // Members missing from the JSON become empty strings, and the unknown "expires" is skipped.
  EXPECT_EQ(leases.value, (std::vector<LeaseEntry>{{"10.20.30.7", "bc:24:11:5e:7a:01", "web01"},
                                                   {"", "aa:bb:cc:dd:ee:ff", ""}}));
  auto hosts = c->GetHosts();
  ASSERT_FALSE(hosts.err) << hosts.err.text();
  // Rows with a repeated MAC or an empty file are kept; choosing among them is left to
  // FindFileByMAC.
  ASSERT_EQ(hosts.value.size(), 7u);
  // The MAC keeps the upper case it was sent in; the listing does not normalize it.
  EXPECT_EQ(hosts.value[0],
            (HostEntry{"BC:24:11:5E:7A:01", "10.20.30.7", "web", "/etc/dnsmasq.d/pve1x30.conf"}));
  // The last row spells its members "MAC", "IP", "HostName" and "File", so this holds only if
  // names match regardless of case.
  EXPECT_EQ(hosts.value[6],
            (HostEntry{"aa:bb:cc:dd:ee:03", "10.20.30.54", "cased", "/etc/dnsmasq.d/e.conf"}));
  EXPECT_EQ(transport->calls(),
            (std::vector<std::string>{"GET /api/plugin/leases", "GET /api/plugin/hosts"}));
}

TEST(QuenselClient, ListingReplies) {
  struct Case {
    std::string name;
    Answer answer;
    bool ok;
    std::size_t count;
  };
  // A JSON null counts as an empty list, and a null element still yields one entry. A missing body
  // is an error even with a success status, because a listing needs JSON to parse.
  const Case cases[] = {
      {"empty array", fakes::jsonReply("[]"), true, 0},
      {"null", fakes::jsonReply("null"), true, 0},
      {"null element", fakes::jsonReply("[null]"), true, 1},
      {"204 without body", reply(204), false, 0},
      {"empty 200", reply(200), false, 0},
      {"not JSON", reply(200, "<html>"), false, 0},
      {"object", fakes::jsonReply(R"({"hosts":[]})"), false, 0},
      {"number member", fakes::jsonReply(R"([{"mac":5}])"), false, 0},
      {"truncated JSON", fakes::jsonReply(R"([{"mac":"aa")"), false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = client(answering(tc.answer));
    auto leases = c->GetLeases();
    auto hosts = c->GetHosts();
    EXPECT_EQ(!leases.err, tc.ok) << leases.err.text();
    EXPECT_EQ(!hosts.err, tc.ok) << hosts.err.text();
    if (tc.ok) {
      EXPECT_EQ(leases.value.size(), tc.count);
      EXPECT_EQ(hosts.value.size(), tc.count);
    } else {
      // The JSON reader's own error, not one of the client's.
      EXPECT_THAT(hosts.err.text(), ::testing::Not(StartsWith("quensel")));
    }
  }
}

TEST(QuenselClient, FindFileByMAC) {
  auto transport = answering(fakes::jsonReply(kHosts));
  auto c = client(transport);
  struct Case {
    std::string mac;
    std::string file;
    std::string err;
  };
  // MACs match regardless of case, and rows with an empty file are passed over: aa:bb:cc:dd:ee:01
  // skips "nofile" and stops at b.conf, so c.conf is not reached. Of a "|" list the first part is
  // returned, which for "|/etc/dnsmasq.d/d.conf" is an empty string without an error. The
  // not-found text shows the MAC in lower case.
  const Case cases[] = {
      {"bc:24:11:5e:7a:01", "/etc/dnsmasq.d/pve1x30.conf", ""},
      {"BC:24:11:63:88:F1", "/etc/dnsmasq.d/caddy.conf", ""},
      {"aa:bb:cc:dd:ee:01", "/etc/dnsmasq.d/b.conf", ""},
      {"aa:bb:cc:dd:ee:02", "", ""},
      {"aa:bb:cc:dd:ee:03", "/etc/dnsmasq.d/e.conf", ""},
      {"AA:BB:CC:DD:EE:99", "", "host not found by mac aa:bb:cc:dd:ee:99"},
      {"", "", "host not found by mac "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mac);
    auto [file, err] = c->FindFileByMAC(tc.mac);
    EXPECT_EQ(err.text(), tc.err);
    EXPECT_EQ(file, tc.file);
  }
  // Each lookup fetches the listing afresh, so seven cases leave seven identical requests; a cache
  // in the client would break this.
  EXPECT_EQ(transport->calls(), std::vector<std::string>(std::size(cases), "GET /api/plugin/hosts"));
}

TEST(QuenselClient, ErrorStatusesCarryTheWholeBody) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {400, "{\"error\":\"bad mac\"}\n"},
      {401, "unauthorized\n"},
      {404, "host not found\n"},
      {409, "  spaced  "},
      {500, ""},
      {503, "busy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    auto c = client(answering(reply(tc.status, tc.body)));
    // The body is appended untouched, including spaces and the final newline, so status 500 with
    // no body ends in "): ".
    std::string want = "quensel API error (" + std::to_string(tc.status) + "): " + tc.body;
    EXPECT_EQ(c->DeleteHost("aa:bb:cc:dd:ee:ff", "/f").text(), want);
    EXPECT_EQ(c->AddHost("m", "i", "h", "f").text(), want);
    EXPECT_EQ(c->Reload().text(), want);
    EXPECT_EQ(c->GetLeases().err.text(), want);
    EXPECT_EQ(c->GetHosts().err.text(), want);
    // A failed listing must surface as it is and not turn into "host not found".
    EXPECT_EQ(c->FindFileByMAC("m").err.text(), want);
  }
}

TEST(QuenselClient, SuccessStatusesWithoutBody) {
  // 302 passes as success, so the client does not treat a redirect status as an error. The listing
  // calls are left out because they would fail on the empty body.
  for (int status : {200, 201, 202, 204, 302}) {
    SCOPED_TRACE(status);
    auto c = client(answering(reply(status)));
    EXPECT_FALSE(c->AddHost("m", "i", "h", "f"));
    EXPECT_FALSE(c->DeleteHost("m", "f"));
    EXPECT_FALSE(c->Reload());
  }
}

TEST(QuenselClient, NoAnswerIsAConnectionError) {
  for (const Error& cause : {fakes::refusedError(), fakes::timeoutError()}) {
    SCOPED_TRACE(cause.text());
    auto transport = answering(fakes::failure(cause));
    auto c = client(transport);
    // All six calls run while the list is being built, before the first check, which is why six
    // requests are expected below.
    for (Error err : {c->Reload(), c->GetHosts().err, c->AddHost("m", "i", "h", "f"), c->DeleteHost("m", "f"),
                      c->GetLeases().err, c->FindFileByMAC("m").err}) {
      EXPECT_EQ(err.text(), "quensel connection error: " + cause.text());
      // The cause must stay reachable through the added prefix, so that callers can test for it
      // without comparing text.
      EXPECT_TRUE(is(err, cause));
    }
    // Nothing is sent again, not even after a refusal.
    EXPECT_EQ(transport->requests().size(), 6u);
  }
}

TEST(QuenselClient, BodyReadFailuresAreReturnedUnchanged) {
  const Error cut = Error::New("read answer body of GET \"https://quensel.lab:8443/api/plugin/hosts\": cut");
  auto c = client(answering(fakes::cutReply(200, R"([{"mac":)", cut)));
  // Reload has no result to parse, yet it too reports the cut body, so the body is read even where
  // its content is not used.
  for (Error err : {c->GetHosts().err, c->GetLeases().err, c->Reload()}) {
    EXPECT_EQ(err.text(), cut.text());
    EXPECT_TRUE(is(err, cut));
  }
  // After an error status a cut body is still shown as far as it arrived.
  EXPECT_EQ(client(answering(fakes::cutReply(500, "01234", cut)))->Reload().text(),
            "quensel API error (500): 01234");
}

TEST(QuenselClient, UnusableBaseUrl) {
  // Covers bases that are empty, consist of slashes only, lack an http scheme, or name no host.
  for (std::string base : {"", "///", "quensel:8080", "ftp://127.0.0.1/x", "http://"}) {
    SCOPED_TRACE(base);
    auto transport = std::make_shared<FakeTransport>();
    QuenselClient c(base, "k", Duration(0), transport);
    // Construction accepts any of these bases; the error appears at the first call.
    Error err = c.Reload();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), ::testing::Not(StartsWith("quensel")));
    EXPECT_THAT(err.text(), StartsWith("parse "));
    // The URL is rejected before the transport is asked to send anything.
    EXPECT_TRUE(transport->requests().empty());
  }
}

TEST(QuenselClient, ConcurrentCalls) {
  auto transport = answering(fakes::jsonReply(kHosts));
  auto c = client(transport);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, which holds because the threads are joined before c goes
    // out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [file, err] = c->FindFileByMAC("BC:24:11:5E:7A:01");
        EXPECT_FALSE(err);
        EXPECT_EQ(file, "/etc/dnsmasq.d/pve1x30.conf");
      }
    });
  }
  // Joining first makes the count final: 4 threads with 10 lookups each give 40 requests.
  for (auto& t : threads) t.join();
  EXPECT_EQ(transport->requests().size(), 40u);
}

// Over the wire: the libcurl transport caps a listing as NewQuenselClient configures it.
TEST(QuenselClient, HugeListingIsRefused) {
  // Brackets around 17 MiB of spaces are still valid JSON, 17825794 bytes long, so only the limit
  // of 16777216 bytes can make the call fail.
  std::string huge = "[" + std::string(17 * 1024 * 1024, ' ') + "]";
  FakeHttpServer server([&](const RecordedRequest&) { return FakeReply::Json(huge); });
  auto [hosts, err] = client(server)->GetHosts();
  EXPECT_EQ(err.text(), "read answer body: larger than 16777216 bytes");
}

// Over the wire: certificates are always verified; the test certificate is trusted by nobody.
TEST(QuenselClient, Https) {
  TestCertificate cert;
  // The options hold a pointer to cert, so cert is declared first and is destroyed after the
  // server.
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::Json("[]"); },
                        FakeHttpServerOptions{&cert});
  auto [hosts, err] = client(server)->GetHosts();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("quensel connection error: "));
  // The TLS handshake fails before any HTTP request is sent, so the API key header does not go out
  // either.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace tolvin
