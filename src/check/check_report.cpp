/*
 * Collects check lines into a report whose verdict `add` only ever turns to false, and renders
 * that report as JSON through its field lists or as text in two passes, the first measuring the
 * columns and the second writing the rows.
 */
#include "check/check_report.hpp"

#include <algorithm>

namespace tolvin {

void CheckReport::add(CheckLine line) {
  if (line.Status == kCheckFail) OK = false;
  Checks.push_back(std::move(line));
}

std::string renderJson(const CheckReport& report) {
  return json::encode(report);
}

namespace {

std::string padded(const std::string& s, std::size_t width) {
  return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

}  // namespace

std::string renderText(const CheckReport& report) {
  // The starting widths are the lengths of "-" and "drift", so drift rows line up even when every
  // check name is shorter. Likewise 4 fits "warn" and "fail", and 7 fits "missing".
  std::size_t nodeWidth = 1, checkWidth = 5;
  for (const auto& c : report.Checks) {
    nodeWidth = std::max(nodeWidth, c.Node.size());
    checkWidth = std::max(checkWidth, c.Check.size());
  }
  for (const auto& d : report.Drift) nodeWidth = std::max(nodeWidth, d.Node.size());
  std::string out;
  for (const auto& c : report.Checks) {
    std::string line = padded(c.Node, nodeWidth) + "  " + padded(c.Check, checkWidth) + "  ";
    if (c.Status == kCheckOK) {
      line += c.Status;
    } else {
      line += padded(c.Status, 4) + "  cause: " + c.Detail + "  fix: " + c.Fix;
    }
    out += line + "\n";
  }
  for (const auto& d : report.Drift) {
    out += padded(d.Node, nodeWidth) + "  " + padded("drift", checkWidth) + "  " + padded(d.Kind, 7) + "  " +
           d.ID;
    if (!d.Domain.empty()) out += "  " + d.Domain;
    out += "\n";
  }
  return out;
}

}  // namespace tolvin
