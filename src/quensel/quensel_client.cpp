/*
 * Turns lease, host-entry and reload operations into HTTP calls against one base URL and hands the
 * answers back as values or errors. Each operation goes through doRequest, which builds the
 * request, sends it over the shared transport and sorts the outcome into a body or an error; the
 * listings then decode that body as JSON. The lookup by MAC fetches the host listing anew on each
 * call, so it sees the service's current entries at the cost of a full request. The members are
 * only read after construction.
 */
#include "quensel/quensel_client.hpp"

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "quensel/host_api_json.hpp"

namespace tolvin {

namespace {

// The body of POST /hosts, members in the order the host expects to see them written.
struct HostPayload {
  // AddHost fills this struct by position, and its own parameters come in a different order (mac,
  // ip, hostname, file). As all four are strings, reordering the members here would still compile
  // but send values under the wrong keys.
  std::string File;
  std::string Hostname;
  std::string Ip;
  std::string Mac;
};

}  // namespace

namespace json {

template <>
struct Fields<HostPayload> {
  static constexpr std::string_view name = "HostPayload";
  static constexpr auto list =
      std::make_tuple(field("file", &HostPayload::File), field("hostname", &HostPayload::Hostname),
                      field("ip", &HostPayload::Ip), field("mac", &HostPayload::Mac));
};

}  // namespace json

QuenselClient::QuenselClient(std::string baseURL, std::string apiKey, Duration timeout,
                             std::shared_ptr<const HttpTransport> transport)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))),
      apiKey_(std::move(apiKey)),
      timeout_(timeout == Duration::zero() ? std::chrono::seconds(10) : timeout),
      transport_(std::move(transport)) {}

std::shared_ptr<QuenselClient> NewQuenselClient(std::string baseURL, std::string apiKey, Duration timeout,
                                                const TransportWrap& wrap) {
  std::shared_ptr<const HttpTransport> transport = std::make_shared<HttpClient>();
  // The wrapper takes over the libcurl transport, and what it returns is used in its place; an
  // empty `wrap` leaves the transport as it is.
  if (wrap) transport = wrap(std::move(transport));
  return std::make_shared<QuenselClient>(std::move(baseURL), std::move(apiKey), timeout,
                                         std::move(transport));
}

Result<std::string> QuenselClient::doRequest(const std::string& method, const std::string& path,
                                             const std::optional<std::string>& body) {
  HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  // An unusable URL ends the call before anything is sent.
  if (auto err = checkHttpUrl(req.url)) return {{}, err};
  req.headers.emplace_back("X-API-Key", apiKey_);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.timeout = timeout_;

  auto [resp, err] = transport_->send(req);
  if (err) return {{}, errorf("quensel connection error: %w", err)};
  if (resp.status < 400) {
    // A status below 400 can still come with a body that broke off, so this check keeps a partial
    // listing from reaching the JSON reader.
    if (resp.bodyErr) return {{}, resp.bodyErr};
    return {std::move(resp.body), {}};
  }
  // Whatever part of an error body arrived still tells the operator more than nothing.
  return {{}, errorf("quensel API error (%d): %s", resp.status, resp.body)};
}

Result<std::vector<LeaseEntry>> QuenselClient::GetLeases() {
  auto [body, err] = doRequest("GET", "/leases", std::nullopt);
  if (err) return {{}, err};
  std::vector<LeaseEntry> leases;
  if (auto derr = json::decode(body, leases)) return {{}, derr};
  return {std::move(leases), {}};
}

Result<std::vector<HostEntry>> QuenselClient::GetHosts() {
  auto [body, err] = doRequest("GET", "/hosts", std::nullopt);
  if (err) return {{}, err};
  std::vector<HostEntry> hosts;
  if (auto derr = json::decode(body, hosts)) return {{}, derr};
  return {std::move(hosts), {}};
}

Error QuenselClient::AddHost(const std::string& mac, const std::string& ip, const std::string& hostname,
                             const std::string& file) {
  // The JSON layer writes any text (invalid UTF-8 included), so encoding cannot fail here.
  std::string payload = json::encode(HostPayload{file, hostname, ip, mac});
  return doRequest("POST", "/hosts", payload).err;
}

Error QuenselClient::DeleteHost(const std::string& mac, const std::string& file) {
  // The MAC is a path segment and the file a query value, hence the different encoding arguments.
  std::string path =
      "/hosts/" + percentEncode(mac, "$&+:=@", false) + "?file=" + percentEncode(file, "", true);
  return doRequest("DELETE", path, std::nullopt).err;
}

Result<std::string> QuenselClient::FindFileByMAC(const std::string& mac) {
  auto [hosts, err] = GetHosts();
  if (err) return {{}, err};
  std::string m = lowerASCII(mac);
  for (const auto& h : hosts) {
    // An entry without a file is passed over rather than ending the search, so a later entry with
    // the same MAC can still supply one.
    if (h.File.empty() || lowerASCII(h.Mac) != m) continue;
    // "a.conf|x" gives "a.conf"; without a "|", find returns npos and substr keeps the whole text.
    return {h.File.substr(0, h.File.find('|')), {}};
  }
  return {{}, errorf("host not found by mac %s", m)};
}

Error QuenselClient::Reload() {
  return doRequest("POST", "/reload", std::nullopt).err;
}

}  // namespace tolvin
