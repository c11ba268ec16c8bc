#pragma once

// The Prometheus text exposition format 0.0.4, written once: HELP and TYPE lines, samples with
// escaped label values, numbers as Prometheus reads them (+Inf, -Inf, NaN).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvin::metrics {

// The Content-Type of a page in this format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

class TextExposition {
 public:
  explicit TextExposition(std::string& out) : out_(out) {}

  // "# HELP name help" (backslash and newline escaped) and "# TYPE name type".
  void family(std::string_view name, std::string_view help, std::string_view type);
  // "name{k="v",...} value"; no braces without labels.
  void sample(std::string_view name, const Labels& labels, double value);

  // A label value with backslash, double quote and newline escaped.
  static std::string escapeLabelValue(std::string_view v);
  // Integers without a fraction, others in the shortest form that reads back exactly.
  static std::string formatValue(double v);

 private:
  std::string& out_;
};

}  // namespace tolvin::metrics
