#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvin {

using Duration = std::chrono::nanoseconds;

// An error value: empty on success, otherwise a text that may wrap one error or join several.
// Copies share the same immutable node, so identity (used by `is`) survives copying.
class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause; sentinels are made this way once.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `causes` (one for %w, several for a join).
  static Error Wrap(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for no error.
  const std::string& text() const;
  // The directly wrapped or joined errors.
  const std::vector<Error>& causes() const;

  bool sameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Node> node_;
};

// Joins the present errors; the text is their texts joined by a line feed. No present error: no error.
Error join(std::vector<Error> errors);

// True when `err` is `target` or wraps or joins it at any depth (by identity, never by text).
bool is(const Error& err, const Error& target);

// A result and an error, as every fallible operation returns them.
template <class T>
struct Result {
  T value{};
  Error err;
};

// One argument of a message format. It refers to texts and errors without copying them, so it
// lives only as long as the call that formats it (sprintf and errorf make them on their stack):
// formatting runs in hot loops (every guest of a pass), where copies cost more than the format.
class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FormatArg(I i) : v_(static_cast<std::int64_t>(i)) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(const Error& e) : v_(&e) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}

  const auto& value() const { return v_; }

 private:
  std::variant<std::string_view, std::int64_t, bool, const Error*, Duration> v_;
};

// Formats with the verbs %s %d %02d (any width, zero flag) %q %v %w and %%.
std::string format(std::string_view fmt, std::span<const FormatArg> args);

// Formats like `format`; every %w argument is wrapped by the returned error.
Error errorfv(std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
Error errorf(std::string_view fmt, A&&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(std::forward<A>(args))...};
  return errorfv(fmt, list);
}

template <class... A>
std::string sprintf(std::string_view fmt, A&&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(std::forward<A>(args))...};
  return format(fmt, list);
}

// Double-quoted text with quotes, backslashes and non-printing characters escaped.
std::string quote(std::string_view s);

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8RuneLength(std::string_view s, std::size_t i);

// Whether every rune of `s` is valid UTF-8 and printable (the blank counts as printable).
bool isPrintable(std::string_view s);

// A duration as "30s", "1m30s", "2m0s", "4.5s", "1h0m0s", "250ms", "0s".
std::string formatDuration(Duration d);

}  // namespace tolvin
