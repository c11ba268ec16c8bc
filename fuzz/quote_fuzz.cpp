// The %q quoting (`quote`) and the log value quoting (`logValue`): quoted text reads back to the
// exact input bytes, is valid UTF-8 with no raw control character, and a log record stays one line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "fuzz_support.hpp"

namespace {

// Chooses the byte count from the size of r and puts six bits into each trailing byte: U+FFFD
// becomes EF BF BD.
void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a double-quoted text back: the escapes \a \b \f \n \r \t \v \\ \" \xNN \uNNNN \UNNNNNNNN.
std::optional<std::string> unquote(std::string_view q) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the end means that the closing quote was itself escaped, so the text never
    // ended.
    if (++i >= q.size()) return std::nullopt;
    int digits = 0;
    switch (q[i]) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    // Eight hex digits fill exactly 32 bits, so v cannot overflow.
    std::uint32_t v = 0;
    for (int k = 1; k <= digits; ++k) {
      if (i + k >= q.size()) return std::nullopt;
      int d = hexDigit(q[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    // Leaves i on the last digit, and the loop's own ++i steps past it. For \x41, i moves from the
    // x to the 1.
    i += static_cast<std::size_t>(digits);
    if (digits == 2) {
      out += static_cast<char>(v);
    } else {
      appendUtf8(out, v);
    }
  }
  return out;
}

bool validUtf8NoControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // The top bits of the lead byte give the sequence length: E2 gives 3, while a stray
    // continuation byte such as 80 gives 0 and is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  const std::string q = quote(s);
  FUZZ_CHECK(validUtf8NoControl(q));
  auto back = unquote(q);
  // An empty optional fails here too, so quote has to produce text that unquote can read for every
  // input, the empty one included.
  FUZZ_CHECK(back && *back == s);
  FUZZ_CHECK(sprintf("%q", s) == q);

  const std::string v = logValue(s);
  // States independently when a value may stay unquoted: abc stays as it is, while a=b, an empty
  // value or one with a blank must equal the %q form exactly.
  const bool bare = !s.empty() && s.find_first_of(" =\"") == std::string_view::npos && isPrintable(s);
  FUZZ_CHECK(bare ? v == s : v == q);

  Logger log([](std::string_view) {}, [] { return std::chrono::system_clock::time_point{}; });
  // The input serves as both message and field value, so a line break could slip in through
  // either.
  const std::string line = log.render(LogLevel::Warn, s, {{"err", std::string(s)}, {"mac", "x"}});
  FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  // Fields have to keep the order given, and err must be written just as logValue writes it.
  FUZZ_CHECK(line.ends_with(" err=" + v + " mac=x"));

  // The first eight bytes, high byte first, make the nanosecond count, so negative and extreme
  // durations occur as well. The shift is done on the unsigned value, and bytes 0 0 0 0 0 0 1 0
  // give 256.
  if (size >= 8) {
    std::int64_t ns = 0;
    for (int i = 0; i < 8; ++i)
      ns = static_cast<std::int64_t>((static_cast<std::uint64_t>(ns) << 8) | data[i]);
    const std::string d = formatDuration(Duration(ns));
    FUZZ_CHECK(!d.empty() && d.back() == 's');
  }
  return 0;
}
