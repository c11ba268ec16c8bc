#include "api/console.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/api_server.hpp"
#include "common/text.hpp"

namespace tolvin::api {

namespace embedded {
// Defined in the sources generated from web/console.html and the npm packages.
extern const unsigned char kConsolePage[];
extern const std::size_t kConsolePageSize;
extern const ConsoleLibrary kConsoleLibraries[];
extern const std::size_t kConsoleLibraryCount;
}  // namespace embedded

namespace {

// Outside the application's element, which stays hidden until Vue starts, and styled by a style
// element of its own, since Bootstrap is missing too (the page's policy allows it by its hash, as
// every inline style element of the page).
constexpr std::string_view kNotBuiltInNotice =
    "  <style>\n"
    "    .tolvin-notice { margin: 2rem; padding: 1rem 1.25rem; border: 2px solid #dc3545;\n"
    "      border-radius: .5rem; font-family: system-ui, sans-serif; line-height: 1.5; }\n"
    "  </style>\n"
    "  <div role=\"alert\" class=\"tolvin-notice\">\n"
    "    <strong>Консоль не может запуститься: библиотеки Bootstrap, Vue и axios не встроены в эту сборку "
    "Tolvin</strong>, а настройка plugin.console_assets требует загружать их из самого плагина (\"local\").\n"
    "    Соберите Tolvin заново после <code>npm ci</code> в tests/browser или укажите plugin.console_assets "
    "\"cdn\", чтобы загружать библиотеки из интернета.\n"
    "  </div>\n";

// The headers of the console's answers. The page's policy is `kPolicy` with its two variable
// parts filled in (see consoleContentSecurityPolicy):
//   - script-src: the script libraries, the hash of each inline script element, and 'unsafe-eval',
//     since vue.global.prod.js is Vue's full build, which compiles the page's in-document template
//     with Function(); the page has no other dynamic code;
//   - style-src: the style sheet library and the hash of each inline style element; the page has
//     no style attributes (Vue sets styles through the DOM, which the policy does not govern);
//   - img-src data: Bootstrap's icons are data: SVGs in its style sheet;
//   - connect-src 'self': the JSON API is under the page's own prefix on the host;
//   - frame-ancestors 'self': the host frames the page from its own origin, through its proxy.
// Everything else is refused: default-src 'none' covers fonts, frames, workers and the rest.
constexpr std::string_view kNoSniffHeader = "X-Content-Type-Options";
constexpr std::string_view kNoSniff = "nosniff";
constexpr std::string_view kPolicyHeader = "Content-Security-Policy";
constexpr std::string_view kPolicyScripts = "{scripts}";
constexpr std::string_view kPolicyStyles = "{styles}";
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src {scripts} 'unsafe-eval'; style-src {styles}; img-src data:; "
    "connect-src 'self'; base-uri 'none'; object-src 'none'; form-action 'self'; frame-ancestors 'self'";

// SHA-256 (FIPS 180-4) of `data`.
std::array<unsigned char, 32> sha256(std::string_view data) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  // The message, a 1 bit, zeros up to 56 bytes modulo 64, and its length in bits (big-endian).
  std::string msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((bits >> shift) & 0xff));

  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b) w[i] = (w[i] << 8) | static_cast<unsigned char>(msg[block + 4 * i + b]);
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<unsigned char, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// A CSP hash source of `text`: "'sha256-" and the base64 of its SHA-256, padded, and "'".
std::string hashSource(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto digest = sha256(text);
  std::string out = "'sha256-";
  for (std::size_t i = 0; i < digest.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, digest.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? digest[i + j] : 0);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return out + "'";
}

// The hash sources of the inline script elements (those without a src attribute) and of the style
// elements of `page`, in page order. A browser hashes an element's text after its parser turned
// CR LF and lone CRs into LF. Tags inside comments are not elements, so comments are skipped.
struct InlineHashes {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

InlineHashes inlineHashes(std::string_view page) {
  const std::string lower = lowerASCII(page);  // to find tags without case; same offsets
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  InlineHashes out;
  std::size_t at = 0;
  while ((at = lower.find('<', at)) != std::string::npos) {
    if (lower.compare(at, 4, "<!--") == 0) {
      at = lower.find("-->", at + 4);
      if (at == std::string::npos) break;
      continue;
    }
    std::string_view name;
    for (std::string_view tag : {"script", "style"}) {
      const std::size_t end = at + 1 + tag.size();
      if (lower.compare(at + 1, tag.size(), tag) == 0 && end < lower.size() &&
          (lower[end] == '>' || lower[end] == '/' || space(lower[end]))) {
        name = tag;
      }
    }
    if (name.empty()) {
      ++at;
      continue;
    }
    const std::size_t attrsAt = at + 1 + name.size();
    const std::size_t openEnd = lower.find('>', attrsAt);
    if (openEnd == std::string::npos) break;
    const std::size_t close = lower.find("</" + std::string(name), openEnd);
    if (close == std::string::npos) break;
    const std::string_view attrs = std::string_view(lower).substr(attrsAt, openEnd - attrsAt);
    bool hasSrc = false;
    for (std::size_t s = attrs.find("src"); s != std::string_view::npos; s = attrs.find("src", s + 1)) {
      const std::size_t after = s + 3;
      if (s > 0 && space(attrs[s - 1]) &&
          (after == attrs.size() || attrs[after] == '=' || attrs[after] == '/' || space(attrs[after]))) {
        hasSrc = true;
      }
    }
    if (name == "style" || !hasSrc) {
      std::string text;
      const std::string_view raw = page.substr(openEnd + 1, close - openEnd - 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
          text += raw[i];
        } else {
          text += '\n';
          if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        }
      }
      (name == "style" ? out.styles : out.scripts).push_back(hashSource(text));
    }
    at = close;
  }
  return out;
}

void answerPage(HttpRes& res, std::string_view page, const std::string& policy) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(kNoSniffHeader, kNoSniff);
  res.set(kPolicyHeader, policy);
  res.body().assign(page);
}

}  // namespace

std::span<const ConsoleLibrary> consoleLibraries() {
  return {embedded::kConsoleLibraries, embedded::kConsoleLibraryCount};
}

bool consoleLibrariesBuiltIn() {
  for (const auto& lib : consoleLibraries()) {
    if (lib.data == nullptr) return false;
  }
  return true;
}

std::string_view consolePage() {
  return {reinterpret_cast<const char*>(embedded::kConsolePage), embedded::kConsolePageSize};
}

std::string localConsolePage(std::string_view page, std::span<const ConsoleLibrary> libraries) {
  std::string out(page);
  bool builtIn = true;
  for (const auto& lib : libraries) {
    std::string quoted = "\"" + std::string(lib.cdnURL) + "\"";
    if (auto at = out.find(quoted); at != std::string::npos) {
      out.replace(at + 1, lib.cdnURL.size(), lib.path);
    }
    if (lib.data == nullptr) builtIn = false;
  }
  if (!builtIn) {
    constexpr std::string_view kBody = "<body>\n";
    if (auto at = out.find(kBody); at != std::string::npos) out.insert(at + kBody.size(), kNotBuiltInNotice);
  }
  return out;
}

std::string consoleContentSecurityPolicy(std::string_view page, std::span<const ConsoleLibrary> libraries,
                                         ConsoleAssets assets) {
  // The CDN serves every npm package, so its host alone would let in any script published there:
  // each library is named by its exact address instead.
  std::vector<std::string> scripts, styles;
  if (assets == ConsoleAssets::local) {
    scripts.push_back("'self'");
    styles.push_back("'self'");
  } else {
    for (const auto& lib : libraries) {
      (lib.contentType.starts_with("text/css") ? styles : scripts).emplace_back(lib.cdnURL);
    }
  }
  InlineHashes hashes = inlineHashes(page);
  scripts.insert(scripts.end(), hashes.scripts.begin(), hashes.scripts.end());
  styles.insert(styles.end(), hashes.styles.begin(), hashes.styles.end());
  auto join = [](const std::vector<std::string>& sources) {
    std::string out;
    for (const auto& source : sources) out += (out.empty() ? "" : " ") + source;
    return out.empty() ? std::string("'none'") : out;
  };

  std::string policy(kPolicy);
  policy.replace(policy.find(kPolicyScripts), kPolicyScripts.size(), join(scripts));
  policy.replace(policy.find(kPolicyStyles), kPolicyStyles.size(), join(styles));
  return policy;
}

void HandleConsole(const HttpReq&, HttpRes& res) {
  static const std::string policy =
      consoleContentSecurityPolicy(consolePage(), consoleLibraries(), ConsoleAssets::cdn);
  answerPage(res, consolePage(), policy);
}

Handler NewLocalConsoleHandler() {
  auto page = std::make_shared<const std::string>(localConsolePage(consolePage(), consoleLibraries()));
  auto policy = std::make_shared<const std::string>(
      consoleContentSecurityPolicy(*page, consoleLibraries(), ConsoleAssets::local));
  return [page, policy](const HttpReq&, HttpRes& res) { answerPage(res, *page, *policy); };
}

void HandleConsoleLibrary(const ConsoleLibrary& library, const HttpReq& req, HttpRes& res) {
  res.set(kNoSniffHeader, kNoSniff);
  if (!allowMethod(res, req, {"GET", "HEAD"})) return;
  if (library.data == nullptr) {
    jsonError(res, http::status::not_found, "console assets not built in");
    return;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, library.contentType);
  res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  res.body().assign(library.bytes());
}

}  // namespace tolvin::api
