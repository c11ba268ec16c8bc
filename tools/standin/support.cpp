/*
 * Helpers without shared state that read addresses and request targets, make and compare secrets,
 * and replace files. A malformed endpoint or an absent parameter comes back as nullopt, a
 * malformed escape stays as text, and a failed write comes back as an Error. Request targets are
 * split first and decoded afterwards, piece by piece.
 */
#include "standin/support.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvin::standin {

namespace net = boost::asio;

// The last colon separates the port, so "[::1]:8080" gives ::1 and 8080, and ":8080" gives
// 127.0.0.1. The host has to be an address, as names are not resolved.
std::optional<net::ip::tcp::endpoint> parseEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return net::ip::tcp::endpoint(addr, static_cast<unsigned short>(p));
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::abort();  // no entropy: nothing sensible to hand out as a secret
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decodes once, from left to right: "%3A" gives 3 * 16 + 10 = 58, a colon, and "%2541" gives
// "%41". An incomplete or non-hex escape is kept as it stands.
std::string percentDecode(std::string_view s, bool plusAsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view targetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Splitting comes before decoding, so an escaped "%26" stays inside its value. The first match
// wins; "?file" yields an empty string for "file".
std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Two empty strings are equal, and an absent header reads as empty, so the expected secret must
// not be empty. CRYPTO_memcmp needs equal lengths, hence the size check before it.
bool secretEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error writeFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary file sits beside the target because rename cannot cross file systems: "/a/key"
  // goes through "/a/.key.tmp", "key" through "./.key.tmp". The name is fixed, so calls for one
  // path must not overlap.
  std::string tmp = dir + "/." + path.substr(slash + 1) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errorf("create %s: %s", tmp, std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errorf("write %s: %s", tmp, std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err = errorf("sync %s: %s", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  // Replaces the target in one step, so a reader finds either the old content or the new; the
  // fsync has to come first.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = errorf("rename %s: %s", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace tolvin::standin
