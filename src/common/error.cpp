/*
 * Implements error values, the message formatter behind them, and the text helpers both use.
 * formatImpl is the core: it walks the format once, takes arguments in order, and for errorfv also
 * collects the %w errors, which become the causes of the new node. join builds the same kind of
 * node from several errors, and is walks these causes by node identity. decodeRune serves quote,
 * isPrintable and utf8RuneLength, so all three agree on what valid UTF-8 is.
 */
#include "common/error.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tolvin {

namespace {

// text() and causes() return references, so an error without a node needs lasting empty objects to
// refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or -1 and 1 for an invalid byte.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t r = 0;
  // The smallest code point that needs this length. The bytes C0 AF decode to 0x2F, which is below
  // 0x80, so this overlong form is rejected at the end.
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text counts as one invalid byte, so the caller moves on
  // by 1 and tries again at the next byte.
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Printable in the sense of Unicode graphic characters plus the ASCII blank. Without the full
// Unicode tables this treats the control, format and separator characters as non-printing and
// everything else valid as printing.
bool printableRune(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;  // spaces U+2000..200A are separators
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680 || r == 0x061C || r == 0x180E) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of every
  // plane, such as U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

void appendInt(std::string& out, std::int64_t v, int width, bool zero) {
  // Negating as unsigned keeps the smallest int64 defined; its magnitude, 2^63, does not fit in an
  // int64.
  std::uint64_t mag = v < 0 ? 0ULL - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char buf[24];
  const std::string_view digits(
      buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, mag).ptr - buf));
  const std::string_view sign = v < 0 ? "-" : "";
  int len = static_cast<int>(digits.size() + sign.size());
  if (width > len) {
    // Zeros go after the sign and blanks before it: -5 at width 3 gives "-05" or " -5". The sign
    // counts towards the width, and a longer number is never cut.
    if (zero) {
      out += sign;
      out.append(static_cast<std::size_t>(width - len), '0');
      out += digits;
      return;
    }
    out.append(static_cast<std::size_t>(width - len), ' ');
  }
  out += sign;
  out += digits;
}

void appendValue(std::string& out, const FormatArg& a) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInt(out, v, 0, false);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, const Error*>) {
          // The argument points to an Error object that may itself be empty, which prints as
          // "<nil>".
          out += *v ? v->text() : std::string_view("<nil>");
        } else {
          out += formatDuration(v);
        }
      },
      a.value());
}

std::string valueText(const FormatArg& a) {
  std::string out;
  appendValue(out, a);
  return out;
}

// `wrapped` is null for plain formatting; then %w has nowhere to record its error and prints as a
// bad verb. Mistakes in a format show up in the text and never fail the call.
std::string formatImpl(std::string_view fmt, std::span<const FormatArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // The text up to the next verb in one piece.
    const std::size_t percent = std::min(fmt.find('%', i), fmt.size());
    out.append(fmt, i, percent - i);
    i = percent;
    // True both when no verb is left and when the text ends in a lone percent sign, which is
    // printed as it is.
    if (i + 1 >= fmt.size()) {
      if (i < fmt.size()) out += '%';
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool zero = false;
    int width = 0;
    // For "%02d" this sets zero and the loop below reads width 2, so 7 prints as "07". Only %d
    // uses them.
    if (fmt[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    if (i >= fmt.size()) break;
    char verb = fmt[i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'd':
        if (auto* n = std::get_if<std::int64_t>(&a.value())) {
          appendInt(out, *n, width, zero);
        } else {
          out += "%!d(" + valueText(a) + ")";
        }
        break;
      case 'q':
        out += quote(valueText(a));
        break;
      case 'w':
        if (auto* e = std::get_if<const Error*>(&a.value()); e && wrapped) {
          // An empty error prints "<nil>" but is not recorded, so causes() holds only real errors.
          if (**e) wrapped->push_back(**e);
          appendValue(out, a);
        } else {
          out += "%!w(" + valueText(a) + ")";
        }
        break;
      default:  // s, v
        appendValue(out, a);
        break;
    }
  }
  return out;
}

}  // namespace

Error Error::New(std::string text) {
  Error e;
  // Each call makes a node of its own, so two errors with equal text are still different to `is`.
  e.node_ = std::make_shared<const Node>(Node{std::move(text), {}});
  return e;
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(causes)});
  return e;
}

const std::string& Error::text() const {
  return node_ ? node_->text : kEmpty;
}

const std::vector<Error>& Error::causes() const {
  return node_ ? node_->causes : kNoCauses;
}

Error join(std::vector<Error> errors) {
  std::vector<Error> present;
  std::string text;
  for (auto& e : errors) {
    if (!e) continue;
    if (!present.empty()) text += '\n';
    // The text must be taken before the move below, which leaves e empty.
    text += e.text();
    present.push_back(std::move(e));
  }
  if (present.empty()) return {};
  return Error::Wrap(std::move(text), std::move(present));
}

// Searches depth first. An empty error matches nothing, not even another empty one. The recursion
// ends because causes exist before the node that holds them and nodes never change, so no cycle
// can form.
bool is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.sameAs(target)) return true;
  for (const auto& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

std::string format(std::string_view fmt, std::span<const FormatArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error errorfv(std::string_view fmt, std::span<const FormatArg> args) {
  std::vector<Error> wrapped;
  std::string text = formatImpl(fmt, args, &wrapped);
  // The result counts as an error even when every %w argument was empty.
  return Error::Wrap(std::move(text), std::move(wrapped));
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    // The raw byte is escaped and skipped alone, so valid text after it is still kept: FF followed
    // by "a" gives \xffa.
    if (r < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // Both characters are printable, so they must be caught before the printable branch copies
    // them unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            appendHex(out, "\\x", static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", static_cast<std::uint32_t>(r), 4);
          } else {
            appendHex(out, "\\U", static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::size_t utf8RuneLength(std::string_view s, std::size_t i) {
  auto [r, len] = decodeRune(s, i);
  // decodeRune reports length 1 for an invalid byte; 0 here lets callers tell it from a real
  // one-byte rune.
  return r < 0 ? 0 : len;
}

bool isPrintable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0 || !printableRune(r)) return false;
    i += len;
  }
  return true;
}

std::string formatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating and again afterwards avoids overflow for the smallest int64.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  auto fraction = [](std::uint64_t v, int prec) {
    // v has `prec` decimal places; returns "int[.frac]" with trailing zeros dropped.
    std::uint64_t scale = 1;
    for (int k = 0; k < prec; ++k) scale *= 10;
    std::string s = std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros lost by to_string: 1050000 ns with 6 places has the fraction
      // 50000, padded to "050000" and trimmed to "05", giving "1.05ms".
      f.insert(0, static_cast<std::size_t>(prec) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = fraction(u, 3) + "µs";
  } else if (u < 1000000000ULL) {
    out = fraction(u, 6) + "ms";
  } else {
    // 90 s splits into 1 minute and 30 s, giving "1m30s". Smaller units stay even when zero, as in
    // "2m0s", and hours do not roll over into days.
    std::uint64_t secNs = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    std::string sec = fraction(secNs, 9) + "s";
    if (mins == 0) {
      out = sec;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec;
    } else {
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tolvin
