#pragma once

// The line builders every part of the deployment check shares.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_report.hpp"

namespace tolvin::checks {

inline CheckLine ok(const std::string& node, std::string_view check) {
  return {node, std::string(check), std::string(kCheckOK), "", ""};
}
inline CheckLine warn(const std::string& node, std::string_view check, std::string detail,
                      std::string_view fix) {
  return {node, std::string(check), std::string(kCheckWarn), std::move(detail), std::string(fix)};
}
inline CheckLine fail(const std::string& node, std::string_view check, std::string detail,
                      std::string_view fix) {
  return {node, std::string(check), std::string(kCheckFail), std::move(detail), std::string(fix)};
}

// Several problems of one check become one line: the worst status, the causes and fixes in turn.
struct Problems {
  std::vector<CheckLine> found;

  CheckLine line(const std::string& node, std::string_view check) const {
    if (found.empty()) return ok(node, check);
    CheckLine out = found.front();
    for (std::size_t i = 1; i < found.size(); ++i) {
      if (found[i].Status == kCheckFail) out.Status = kCheckFail;
      out.Detail += "; " + found[i].Detail;
      if (out.Fix.find(found[i].Fix) == std::string::npos) out.Fix += " " + found[i].Fix;
    }
    return out;
  }
};

// The member `key` of the object `v`; null when `v` is no object, or the member is absent or null.
inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  const auto* m = v->get_object().if_contains(key);
  return m && !m->is_null() ? m : nullptr;
}

}  // namespace tolvin::checks
