#pragma once

// Small pieces shared by the development stand-ins (never part of the product).

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace tolvin::standin {

// "127.0.0.1:8080", "[::1]:8080" or ":8080" (loopback) as an endpoint; none when malformed.
std::optional<boost::asio::ip::tcp::endpoint> parseEndpoint(std::string_view text);

// `bytes` random bytes from the system's generator, written as lower-case hexadecimal.
std::string randomHex(std::size_t bytes);

// Percent-decoding; with `plusAsSpace` (query values) a "+" becomes a blank. Malformed escapes stay.
std::string percentDecode(std::string_view s, bool plusAsSpace);

// The path of a request target (everything before "?").
std::string_view targetPath(std::string_view target);
// The decoded value of query parameter `name` of a request target; none when absent.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);

// Comparison whose time does not depend on where the texts differ.
bool secretEquals(std::string_view a, std::string_view b);

// Replaces `path` atomically: a temporary file beside it, synced, renamed over it.
Error writeFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644);

}  // namespace tolvin::standin
