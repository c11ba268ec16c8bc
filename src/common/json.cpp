/*
 * Turns JSON text into Boost.JSON values, those values into C++ types, and values back into text.
 * The parse functions build a document in an arena of its own; the decodeValue overloads then copy
 * parts of it out, and name the field by its Path when a type does not fit. Writer works the other
 * way and appends to out_, with a stack of flags, one per open container, that decides where
 * commas and line breaks go. Calls that open and close containers must therefore pair up.
 */
#include "common/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolvin::json {

namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  // Deeper nesting is a parse error, which also bounds the recursion of Writer::value for parsed
  // documents.
  opt.max_depth = 1000;
  // Bad bytes pass through parsing unchanged; Writer::string replaces them when the value is
  // written out.
  opt.allow_invalid_utf8 = true;
  return opt;
}

Error parseError(const boost::system::error_code& ec, std::size_t offset, std::string_view text) {
  // Empty or blank text gets this fixed message, whatever code the parser gave.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  return Error::New("json: " + ec.message() + " at offset " + std::to_string(offset));
}

}  // namespace

// Folds ASCII letters only; other bytes, UTF-8 sequences included, must match exactly. The size
// check comes first because the loop indexes both strings by the length of `a`.
bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Recurses to the root and joins the keys on the way back. Empty keys add no dot: "a", "" and "b"
// give "a.b".
std::string Path::text() const {
  std::string parentText = parent ? parent->text() : std::string();
  if (parentText.empty()) return std::string(key);
  if (key.empty()) return parentText;
  return parentText + "." + std::string(key);
}

Error typeError(const boost::json::value& v, const Path& path, std::string_view type) {
  std::string where = path.empty() ? std::string("value") : "field " + path.text();
  std::string what = kindName(v);
  // Doubles show their value, since the kind alone would not explain why a number was refused: 1.5
  // for an integer field "a.b" reads "cannot unmarshal number 1.5 into field a.b of type int64".
  if (v.is_double()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.get_double());
    what = std::string("number ") + buf;
  }
  return Error::New("json: cannot unmarshal " + what + " into " + where + " of type " + std::string(type));
}

Error decodeValue(const boost::json::value& v, std::string& out, const Path& path) {
  // Null counts as success and leaves `out` as it was, so a default set beforehand survives. The
  // integer, double and bool overloads keep the same rule.
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, path, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// A number parsed as a double is refused even when it is whole: 1.0 is an error here, 1 is not.
Error decodeValue(const boost::json::value& v, std::int64_t& out, const Path& path) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // An unsigned value is taken only up to 9223372036854775807; one more would not fit, so it falls
  // through to the type error.
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return typeError(v, path, "int64");
}

Error decodeValue(const boost::json::value& v, double& out, const Path& path) {
  if (v.is_null()) return {};
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return typeError(v, path, "float64");
  }
  return {};
}

Error decodeValue(const boost::json::value& v, bool& out, const Path& path) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, path, "bool");
  out = v.get_bool();
  return {};
}

Error decodeValue(const boost::json::value& v, TextList& out, const Path& path) {
  // Anything but a string, null included, is left to the overload for the items, which also words
  // the error.
  if (!v.is_string()) return decodeValue(v, out.items, path);
  out = TextList(std::string(v.get_string()));
  return {};
}

Error decodeValue(const boost::json::value& v, boost::json::value& out, const Path&) {
  // Takes every kind as it is; unlike in the scalar overloads, null replaces what `out` held.
  out = v;
  return {};
}

// Parsed documents live in one arena that the value itself keeps alive: far fewer allocations
// than one per string, array and object.
boost::json::storage_ptr arena() {
  // A monotonic resource gives nothing back until it is destroyed, so a parsed document that is
  // edited at length keeps growing.
  return boost::json::make_shared_resource<boost::json::monotonic_resource>();
}

// The constructor's resource only holds the parser's temporaries; reset() names the one that the
// parsed value is built in.
Result<boost::json::value> parse(std::string_view text) {
  // Declared before the parser, which uses it as scratch space, so that it outlives it.
  unsigned char temp[4096];
  boost::json::stream_parser p({}, parseOptions(), temp);
  p.reset(arena());
  boost::system::error_code ec;
  std::size_t n = p.write(text.data(), text.size(), ec);
  // Text that stops early is no error to write(); finish() reports it, and also completes a number
  // that ends with the text, such as "12".
  if (!ec) p.finish(ec);
  if (ec) return {{}, parseError(ec, n, text)};
  return {p.release(), {}};
}

// Unlike parse, stops after the first complete value and ignores what follows: "{} x" gives the
// empty object, where parse fails.
Result<boost::json::value> parseFirst(std::string_view text) {
  unsigned char temp[4096];
  boost::json::stream_parser p({}, parseOptions(), temp);
  p.reset(arena());
  boost::system::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return {{}, parseError(ec, n, text)};
  return {p.release(), {}};
}

namespace {

// ASCII bytes that a string can hold as they are: everything but controls, '"', '\\', '<', '>', '&'.
// Bytes from 0x80 on are checked as UTF-8 sequences.
constexpr std::array<bool, 256> plainBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] =
        c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}
constexpr std::array<bool, 256> kPlain = plainBytes();

}  // namespace

void Writer::string(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Most strings hold nothing to escape: they are copied in one piece.
  std::size_t plain = 0;
  while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])]) ++plain;
  out_ += '"';
  out_.append(s.data(), plain);
  if (plain == s.size()) {
    out_ += '"';
    return;
  }
  std::size_t start = plain;
  auto flush = [&](std::size_t i) {
    if (i > start) out_.append(s.data() + start, i - start);
  };
  for (std::size_t i = plain; i < s.size(); ++i) {
    // Unsigned, because a plain char may be negative and would index outside the table.
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) continue;
    const char* esc = nullptr;
    char buf[8];
    if (c == '"') {
      esc = "\\\"";
    } else if (c == '\\') {
      esc = "\\\\";
    } else if (c == '\n') {
      esc = "\\n";
    } else if (c == '\r') {
      esc = "\\r";
    } else if (c == '\t') {
      esc = "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 0xF];
      buf[6] = 0;
      esc = buf;
    } else if (c >= 0x80) {
      std::size_t len = utf8RuneLength(s, i);
      if (len == 0) {
        // Not UTF-8: written as U+FFFD, so that every document written stays valid JSON.
        flush(i);
        out_ += "\\ufffd";
        start = i + 1;
      } else if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 are valid in JSON but were line ends inside older JavaScript string
        // literals, so they go out escaped.
        flush(i);
        out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        start = i + 3;
      }
      // Moves to the last byte of a valid sequence, which stays in the pending run unless it was
      // escaped. An invalid byte advances by one only, so each gets its own replacement.
      i += len == 0 ? 0 : len - 1;
      continue;
    }
    if (esc) {
      flush(i);
      out_ += esc;
      start = i + 1;
    }
  }
  flush(s.size());
  out_ += '"';
}

void Writer::number(double v) {
  // JSON has no form for infinities and NaN.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[32];
  // Gives the shortest text that reads back as the same double, at most 24 characters, so the
  // buffer suffices. 1.0 comes out as "1", which parses as an integer.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out_ += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      beginArray();
      for (const auto& el : v.get_array()) {
        element();
        value(el);
      }
      endArray();
      break;
    case boost::json::kind::object:
      beginObject();
      for (const auto& kv : v.get_object()) {
        // key() calls element() itself, so members need no separate call as array items do.
        key(kv.key());
        value(kv.value());
      }
      endObject();
      break;
  }
}

void Writer::open(char c) {
  out_ += c;
  ++depth_;
  first_.push_back(true);
}

void Writer::close(char c) {
  // Read before the pop, which would expose the flag of the enclosing container. An empty
  // container closes on the same line, as "[]" or "{}".
  bool empty = first_.back();
  first_.pop_back();
  // Lowered before the line break, so that the closing bracket lines up with the line that opened
  // it.
  --depth_;
  if (!empty) newline();
  out_ += c;
}

void Writer::newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_ * indent_), ' ');
}

// Must run before each array item, inside an open container, since it reads the top flag. With an
// indent of 2, the items 1 and 2 of an outermost array each get a line with two spaces, and the
// comma ends the first.
void Writer::element() {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  newline();
}

void Writer::key(std::string_view k) {
  element();
  string(k);
  out_ += indent_ ? ": " : ":";
}

}  // namespace tolvin::json
