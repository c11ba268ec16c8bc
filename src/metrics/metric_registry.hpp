#pragma once

// Counters and histograms with labels, and values read when the page is written, rendered in the
// text exposition format. Counting is a lookup of the labelled child under a short lock, then
// atomic additions; a caller on a hot path keeps the child and pays only the additions.
//
// Families are registered once, at assembly, before the registry is shared; after that every call
// is safe from any number of threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/text_exposition.hpp"

namespace tolvin::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(const std::vector<double>& bounds);
  void observe(double v);
  // Cumulative counts per bound, then the total (the +Inf bucket).
  std::vector<std::uint64_t> cumulative() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound and one for +Inf
  std::atomic<double> sum_{0};
};

// One metric name with its label names; children are made on first use and live as long as the
// family.
template <class T>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::vector<double> bounds = {})
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        bounds_(std::move(bounds)) {}

  // The child for these label values (as many as label names, in the same order).
  T& with(const std::vector<std::string>& values);

  void render(TextExposition& out) const;

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

// A value read when the page is written, with its labels. A reader that returns none leaves its
// family off the page.
struct ReadSample {
  Labels labels;
  double value = 0;
};
using Reader = std::function<std::vector<ReadSample>()>;

class Registry {
 public:
  Family<Counter>& counter(const std::string& name, const std::string& help,
                           std::vector<std::string> labelNames);
  Family<Histogram>& histogram(const std::string& name, const std::string& help,
                               std::vector<std::string> labelNames, std::vector<double> bounds);
  // `type` is "gauge" or "counter"; `read` runs on every render, on the rendering thread.
  void read(const std::string& name, const std::string& help, const std::string& type, Reader read);

  // Every family in registration order.
  std::string render() const;

 private:
  struct Entry {
    std::unique_ptr<Family<Counter>> counter;
    std::unique_ptr<Family<Histogram>> histogram;
    std::string name, help, type;
    Reader read;
  };
  std::vector<Entry> entries_;
};

}  // namespace tolvin::metrics
