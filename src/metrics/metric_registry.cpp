/*
 * Collects metrics and renders them as one text page. A family makes one child per combination of
 * label values on first use, and the caller updates that child through atomics, without the
 * family's lock. Rendering goes through the entries in the order they were registered, taking each
 * family's lock in turn, while values supplied by a reader are fetched at that moment. The
 * registry's own list is not locked here, so registration has to be over before another thread
 * renders.
 */
#include "metrics/metric_registry.hpp"

#include <algorithm>

namespace tolvin::metrics {

// There is one counter more than there are bounds; the last takes values above the highest bound.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// lower_bound finds the first bound not below v, so a bound belongs to its own bucket: with bounds
// 0.1, 0.5 and 1, the value 0.5 goes to index 1 and 2 goes to index 3.
void Histogram::observe(double v) {
  // Counts are kept per bucket and summed up at render, so an observation touches one counter.
  auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns separate counts into running totals: 2, 0, 1 becomes 2, 2, 3. The last total is the number
// of observations.
std::vector<std::uint64_t> Histogram::cumulative() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

// The child lives on the heap, so the returned reference stays good when other label values are
// added later. Lookup and creation share one lock, so two threads asking for the same values get
// the same child.
template <>
Counter& Family<Counter>::with(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  auto& child = children_[values];
  if (!child) child = std::make_unique<Counter>();
  return *child;
}

template <>
Histogram& Family<Histogram>::with(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  auto& child = children_[values];
  if (!child) child = std::make_unique<Histogram>(bounds_);
  return *child;
}

namespace {

Labels labelsOf(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  Labels labels;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    labels.emplace_back(names[i], values[i]);
  return labels;
}

}  // namespace

template <>
void Family<Counter>::render(TextExposition& out) const {
  out.family(name_, help_, "counter");
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {
    out.sample(name_, labelsOf(labelNames_, values), static_cast<double>(child->value()));
  }
}

template <>
void Family<Histogram>::render(TextExposition& out) const {
  out.family(name_, help_, "histogram");
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {
    Labels labels = labelsOf(labelNames_, values);
    // Taken once, so that the "+Inf" bucket and the count printed below agree even while
    // observations go on. The sum is read separately and may already include a later one.
    auto counts = child->cumulative();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      Labels withLe = labels;
      withLe.emplace_back("le", i < bounds_.size() ? TextExposition::formatValue(bounds_[i]) : "+Inf");
      out.sample(name_ + "_bucket", withLe, static_cast<double>(counts[i]));
    }
    out.sample(name_ + "_sum", labels, child->sum());
    out.sample(name_ + "_count", labels, static_cast<double>(counts.back()));
  }
}

Family<Counter>& Registry::counter(const std::string& name, const std::string& help,
                                   std::vector<std::string> labelNames) {
  Entry e;
  e.counter = std::make_unique<Family<Counter>>(name, help, std::move(labelNames));
  entries_.push_back(std::move(e));
  // The reference is to the family on the heap, not to the entry, so it outlives any move of the
  // entries as the list grows.
  return *entries_.back().counter;
}

Family<Histogram>& Registry::histogram(const std::string& name, const std::string& help,
                                       std::vector<std::string> labelNames, std::vector<double> bounds) {
  // observe searches the bounds by bisection, which needs them in ascending order.
  std::sort(bounds.begin(), bounds.end());
  Entry e;
  e.histogram = std::make_unique<Family<Histogram>>(name, help, std::move(labelNames), std::move(bounds));
  entries_.push_back(std::move(e));
  return *entries_.back().histogram;
}

// Leaves both family pointers empty, which is how render tells a reader entry from the others.
void Registry::read(const std::string& name, const std::string& help, const std::string& type, Reader read) {
  Entry e;
  e.name = name;
  e.help = help;
  e.type = type;
  e.read = std::move(read);
  entries_.push_back(std::move(e));
}

std::string Registry::render() const {
  std::string page;
  TextExposition out(page);
  for (const Entry& e : entries_) {
    if (e.counter) {
      e.counter->render(out);
    } else if (e.histogram) {
      e.histogram->render(out);
    } else {
      auto samples = e.read();
      // Without samples the family's heading is left out as well.
      if (samples.empty()) continue;
      out.family(e.name, e.help, e.type);
      for (const auto& s : samples) out.sample(e.name, s.labels, s.value);
    }
  }
  return page;
}

}  // namespace tolvin::metrics
