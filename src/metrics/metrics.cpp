#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace zanto::metrics {

namespace detail {

// Enough for every I/O thread to own one on the machines we run on; more
// threads share (still correct, a little contended).
inline constexpr size_t kShards = 16;

struct Cell {
  int64_t n = 0;                  // counter
  std::vector<uint64_t> buckets;  // histogram: per bucket, not cumulative
  double sum = 0;
  uint64_t count = 0;
  int64_t at = 0;  // state: when marked (steady ns)
  bool failing = false;
};

struct alignas(64) Shard {
  std::mutex mu;
  std::string scratch;  // the key being looked up, reused so lookups do not allocate
  std::unordered_map<std::string, Cell> series;
};

struct Shards {
  Shard shard[kShards];
};

}  // namespace detail

namespace {

using detail::Cell;
using detail::Shard;
using detail::Shards;

size_t threadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % detail::kShards;
}

// Each value with its length in front, so no value can run into the next.
void encodeKey(std::string& out, Labels labels) {
  out.clear();
  for (std::string_view v : labels) {
    auto n = static_cast<uint32_t>(v.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(v);
  }
}

std::vector<std::string> decodeKey(std::string_view key);

// The series with their label values, sorted by those values.
std::map<std::vector<std::string>, Cell> byLabels(std::unordered_map<std::string, Cell> all) {
  std::map<std::vector<std::string>, Cell> out;
  for (auto& [k, c] : all) out.emplace(decodeKey(k), std::move(c));
  return out;
}

std::vector<std::string> decodeKey(std::string_view key) {
  std::vector<std::string> out;
  while (key.size() >= sizeof(uint32_t)) {
    uint32_t n;
    std::memcpy(&n, key.data(), sizeof n);
    key.remove_prefix(sizeof n);
    out.emplace_back(key.substr(0, n));
    key.remove_prefix(std::min<size_t>(n, key.size()));
  }
  return out;
}

// Runs f on the caller's shard's cell for these labels, made at first use.
template <class F>
void withCell(Shards& s, Labels labels, F&& f) {
  Shard& sh = s.shard[threadSlot()];
  std::lock_guard lk(sh.mu);
  encodeKey(sh.scratch, labels);
  auto it = sh.series.find(sh.scratch);
  if (it == sh.series.end()) it = sh.series.emplace(sh.scratch, Cell{}).first;
  f(it->second);
}

// Every shard's cells folded into one per key.
template <class F>
std::unordered_map<std::string, Cell> merged(const Shards& s, F&& fold) {
  std::unordered_map<std::string, Cell> out;
  for (const Shard& sh : s.shard) {
    auto& m = const_cast<Shard&>(sh);
    std::lock_guard lk(m.mu);
    for (const auto& [k, c] : m.series) {
      auto [it, fresh] = out.try_emplace(k, c);
      if (!fresh) fold(it->second, c);
    }
  }
  return out;
}

std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// {a="x",b="y"} with an optional extra pair (le) at the end; "" for none.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  size_t n = std::min(names.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out.append(extraName).append("=\"").append(escapeLabelValue(extraValue)).append("\"");
  }
  if (!out.empty()) out += "}";
  return out;
}

}  // namespace

struct Gauge::Slot {
  alignas(64) std::atomic<int64_t> v{0};
};

Gauge::Gauge() : slots_(new Slot[detail::kShards]) {}
Gauge::~Gauge() = default;

void Gauge::add(int64_t v) {
  slots_[threadSlot()].v.fetch_add(v, std::memory_order_relaxed);
}

int64_t Gauge::value() const {
  int64_t sum = 0;
  for (size_t i = 0; i < detail::kShards; ++i) sum += slots_[i].v.load(std::memory_order_relaxed);
  return sum;
}

void Counter::add(Labels labels, int64_t v) {
  withCell(*shards_, labels, [v](Cell& c) { c.n += v; });
}

void Histogram::observe(Labels labels, double v) {
  // The first bound not below v: a value on a bound counts into it (le).
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  if (std::isnan(v)) i = bounds_.size();
  size_t buckets = bounds_.size() + 1;
  withCell(*shards_, labels, [&](Cell& c) {
    if (c.buckets.empty()) c.buckets.resize(buckets);
    ++c.buckets[i];
    c.sum += v;
    ++c.count;
  });
}

StateSet::StateSet() : shards_(std::make_unique<Shards>()) {}
StateSet::~StateSet() = default;

void StateSet::mark(std::string_view key, bool failing) {
  int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
  withCell(*shards_, {key}, [&](Cell& c) {
    c.at = at;
    c.failing = failing;
  });
}

int64_t StateSet::failing() const {
  auto all = merged(*shards_, [](Cell& into, const Cell& c) {
    if (c.at > into.at) into = c;
  });
  return std::count_if(all.begin(), all.end(), [](const auto& kv) { return kv.second.failing; });
}

struct Registry::Family {
  enum class Kind { Counter, Histogram, Gauge, CounterFn };
  Kind kind;
  std::string name, help;
  std::vector<std::string> labelNames;
  Counter counter;
  Histogram histogram;
  std::function<double()> read;
};

Registry::Registry() = default;
Registry::~Registry() = default;

Counter& Registry::counter(std::string name, std::string help,
                           std::vector<std::string> labelNames) {
  auto f = std::make_unique<Family>();
  f->kind = Family::Kind::Counter;
  f->name = std::move(name);
  f->help = std::move(help);
  f->labelNames = std::move(labelNames);
  f->counter.shards_ = std::make_unique<Shards>();
  families_.push_back(std::move(f));
  return families_.back()->counter;
}

Histogram& Registry::histogram(std::string name, std::string help,
                               std::vector<std::string> labelNames, std::vector<double> bounds) {
  auto f = std::make_unique<Family>();
  f->kind = Family::Kind::Histogram;
  f->name = std::move(name);
  f->help = std::move(help);
  f->labelNames = std::move(labelNames);
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // +Inf is always the last bucket; a finite list keeps only finite bounds.
  std::erase_if(bounds, [](double b) { return !std::isfinite(b); });
  f->histogram.bounds_ = std::move(bounds);
  f->histogram.shards_ = std::make_unique<Shards>();
  families_.push_back(std::move(f));
  return families_.back()->histogram;
}

void Registry::gauge(std::string name, std::string help, std::function<double()> read) {
  auto f = std::make_unique<Family>();
  f->kind = Family::Kind::Gauge;
  f->name = std::move(name);
  f->help = std::move(help);
  f->read = std::move(read);
  families_.push_back(std::move(f));
}

void Registry::counterFn(std::string name, std::string help, std::function<double()> read) {
  gauge(std::move(name), std::move(help), std::move(read));
  families_.back()->kind = Family::Kind::CounterFn;
}

std::string Registry::render() const {
  std::string out;
  for (const auto& f : families_) {
    using K = Family::Kind;
    const char* type = f->kind == K::Histogram                              ? "histogram"
                       : (f->kind == K::Counter || f->kind == K::CounterFn) ? "counter"
                                                                            : "gauge";
    out += "# HELP " + f->name + " " + escapeHelp(f->help) + "\n";
    out += "# TYPE " + f->name + " " + type + "\n";
    switch (f->kind) {
      case K::Gauge:
      case K::CounterFn:
        out += f->name + " " + formatValue(f->read ? f->read() : 0) + "\n";
        break;
      case K::Counter: {
        auto all =
            byLabels(merged(*f->counter.shards_, [](Cell& into, const Cell& c) { into.n += c.n; }));
        for (const auto& [values, c] : all)
          out += f->name + labelText(f->labelNames, values) + " " +
                 formatValue(static_cast<double>(c.n)) + "\n";
        break;
      }
      case K::Histogram: {
        const auto& bounds = f->histogram.bounds_;
        auto all = byLabels(merged(*f->histogram.shards_, [](Cell& into, const Cell& c) {
          for (size_t i = 0; i < into.buckets.size() && i < c.buckets.size(); ++i)
            into.buckets[i] += c.buckets[i];
          into.sum += c.sum;
          into.count += c.count;
        }));
        for (const auto& [values, c] : all) {
          uint64_t cumulative = 0;
          for (size_t i = 0; i < bounds.size(); ++i) {
            cumulative += i < c.buckets.size() ? c.buckets[i] : 0;
            out += f->name + "_bucket" +
                   labelText(f->labelNames, values, "le", formatValue(bounds[i])) + " " +
                   std::to_string(cumulative) + "\n";
          }
          out += f->name + "_bucket" + labelText(f->labelNames, values, "le", "+Inf") + " " +
                 std::to_string(c.count) + "\n";
          std::string labels = labelText(f->labelNames, values);
          out += f->name + "_sum" + labels + " " + formatValue(c.sum) + "\n";
          out += f->name + "_count" + labels + " " + std::to_string(c.count) + "\n";
        }
        break;
      }
    }
  }
  return out;
}

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::abs(v) < 1e15 && v == std::trunc(v)
               ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, r.ptr);
}

std::vector<double> secondsBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
}

std::vector<double> tokenBuckets() {
  std::vector<double> b;
  for (double v = 1; v <= 4194304; v *= 4) b.push_back(v);
  return b;
}

}  // namespace zanto::metrics
