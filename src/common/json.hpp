#pragma once

// The one JSON layer of the service, over Boost.JSON.
//
// Reading: a member name matches a field's key exactly or, failing that, without regard to ASCII
// letter case; members not named are ignored; null leaves the field as it was; a value of the
// wrong type (a fraction for an integer included) fails the whole decode; integers are signed 64-bit.
//
// Writing: compact, members in declaration order, map keys sorted; "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029; other non-ASCII text as UTF-8.
// An absent optional member is left out. `encodeIndented` writes the two-blank indented form.
//
// A record takes part by specialising `tolvin::json::Fields`:
//   template <> struct Fields<RouteRecord> {
//     static constexpr std::string_view name = "RouteRecord";
//     static constexpr auto list = std::make_tuple(field("domain", &RouteRecord::Domain), ...);
//   };

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/text_list.hpp"

namespace tolvin::json {

template <class T>
struct Fields;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}

// Text that is already JSON, written verbatim (used for documents built from parts).
struct RawJson {
  std::string text;
};

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};

// Where a value sits in the document, for error texts: built only when an error is reported.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;

  bool empty() const { return parent == nullptr && key.empty(); }
  std::string text() const;
};

bool keyEqualFold(std::string_view a, std::string_view b);
const char* kindName(const boost::json::value& v);
Error typeError(const boost::json::value& v, const Path& path, std::string_view type);

// ---- decoding ----

Error decodeValue(const boost::json::value& v, std::string& out, const Path& path);
Error decodeValue(const boost::json::value& v, std::int64_t& out, const Path& path);
Error decodeValue(const boost::json::value& v, double& out, const Path& path);
Error decodeValue(const boost::json::value& v, bool& out, const Path& path);
Error decodeValue(const boost::json::value& v, boost::json::value& out, const Path& path);
// A text, or an array of texts (an empty array is an empty list).
Error decodeValue(const boost::json::value& v, TextList& out, const Path& path);

template <class T>
Error decodeValue(const boost::json::value& v, std::optional<T>& out, const Path& path);
template <class T>
Error decodeValue(const boost::json::value& v, std::vector<T>& out, const Path& path);
template <class T>
Error decodeValue(const boost::json::value& v, std::map<std::string, T>& out, const Path& path);
template <class T, std::enable_if_t<HasFields<T>::value, int> = 0>
Error decodeValue(const boost::json::value& v, T& out, const Path& path);

template <class T>
Error decodeValue(const boost::json::value& v, std::optional<T>& out, const Path& path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (out) inner = *out;
  if (auto err = decodeValue(v, inner, path)) return err;
  out = std::move(inner);
  return {};
}

template <class T>
Error decodeValue(const boost::json::value& v, std::vector<T>& out, const Path& path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, path, "array");
  const auto& arr = v.get_array();
  std::vector<T> result;
  result.reserve(arr.size());
  for (const auto& el : arr) {
    T item{};
    if (auto err = decodeValue(el, item, path)) return err;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

template <class T>
Error decodeValue(const boost::json::value& v, std::map<std::string, T>& out, const Path& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, path, "object");
  std::map<std::string, T> result;
  for (const auto& kv : v.get_object()) {
    T item{};
    Path sub{&path, kv.key()};
    if (auto err = decodeValue(kv.value(), item, sub)) return err;
    result[std::string(kv.key())] = std::move(item);
  }
  out = std::move(result);
  return {};
}

template <class T, std::enable_if_t<HasFields<T>::value, int>>
Error decodeValue(const boost::json::value& v, T& out, const Path& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, path, Fields<T>::name);
  Error err;
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    // An exact match wins over a case-insensitive one, as the field order cannot decide it.
    bool done = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (done || err) return;
      if (exact ? f.key == key : keyEqualFold(f.key, key)) {
        done = true;
        Path sub{&path, f.key};
        err = decodeValue(kv.value(), out.*(f.member), sub);
      }
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, Fields<T>::list);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, Fields<T>::list);
    if (err) return err;
  }
  return {};
}

// Parses `text` as exactly one JSON value (white space around it allowed).
Result<boost::json::value> parse(std::string_view text);
// Parses the first JSON value of `text`; whatever follows it is never looked at.
Result<boost::json::value> parseFirst(std::string_view text);

template <class T>
Error decode(std::string_view text, T& out) {
  auto [v, err] = parse(text);
  if (err) return err;
  return decodeValue(v, out, Path{});
}

template <class T>
Error decodeFirst(std::string_view text, T& out) {
  auto [v, err] = parseFirst(text);
  if (err) return err;
  return decodeValue(v, out, Path{});
}

// ---- encoding ----

class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void string(std::string_view s);
  void raw(std::string_view s) { out_ += s; }
  void integer(std::int64_t v) { out_ += std::to_string(v); }
  void number(double v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }
  void value(const boost::json::value& v);

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // Writes the separator and the key of the next member.
  void key(std::string_view k);
  // Writes the separator before the next array element.
  void element();

 private:
  void open(char c);
  void close(char c);
  void newline();

  std::string& out_;
  int indent_;
  int depth_ = 0;
  std::vector<char> first_;
};

inline void encodeValue(Writer& w, const std::string& v) {
  w.string(v);
}
// One text as a text, else an array.
inline void encodeValue(Writer& w, const TextList& v) {
  if (v.items.size() == 1) return w.string(v.items.front());
  w.beginArray();
  for (const auto& item : v.items) w.string(item);
  w.endArray();
}
inline void encodeValue(Writer& w, std::string_view v) {
  w.string(v);
}
inline void encodeValue(Writer& w, const char* v) {
  w.string(v);
}
inline void encodeValue(Writer& w, std::int64_t v) {
  w.integer(v);
}
inline void encodeValue(Writer& w, int v) {
  w.integer(v);
}
inline void encodeValue(Writer& w, double v) {
  w.number(v);
}
inline void encodeValue(Writer& w, bool v) {
  w.boolean(v);
}
inline void encodeValue(Writer& w, const RawJson& v) {
  w.raw(v.text);
}
inline void encodeValue(Writer& w, const boost::json::value& v) {
  w.value(v);
}

template <class T>
void encodeValue(Writer& w, const std::optional<T>& v);
template <class T>
void encodeValue(Writer& w, const std::vector<T>& v);
template <class T>
void encodeValue(Writer& w, const std::map<std::string, T>& v);
template <class... T>
void encodeValue(Writer& w, const std::variant<T...>& v);
template <class T, std::enable_if_t<HasFields<T>::value, int> = 0>
void encodeValue(Writer& w, const T& v);

template <class T>
void encodeValue(Writer& w, const std::optional<T>& v) {
  if (v) {
    encodeValue(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void encodeValue(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& el : v) {
    w.element();
    encodeValue(w, el);
  }
  w.endArray();
}

template <class T>
void encodeValue(Writer& w, const std::map<std::string, T>& v) {
  w.beginObject();
  for (const auto& [k, el] : v) {
    w.key(k);
    encodeValue(w, el);
  }
  w.endObject();
}

// A variant writes the alternative it holds (a list of records of several kinds; write-only).
template <class... T>
void encodeValue(Writer& w, const std::variant<T...>& v) {
  std::visit([&](const auto& alt) { encodeValue(w, alt); }, v);
}

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T, std::enable_if_t<HasFields<T>::value, int>>
void encodeValue(Writer& w, const T& v) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if constexpr (IsOptional<std::decay_t<decltype(m)>>::value) {
            if (!m) return;
          }
          w.key(fd.key);
          encodeValue(w, m);
        };
        (one(f), ...);
      },
      Fields<T>::list);
  w.endObject();
}

// Compact JSON.
template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  encodeValue(w, v);
  return out;
}

// Indented by two blanks per level, one element or member per line, ": " after keys, no final line feed.
template <class T>
std::string encodeIndented(const T& v) {
  std::string out;
  Writer w(out, 2);
  encodeValue(w, v);
  return out;
}

}  // namespace tolvin::json
