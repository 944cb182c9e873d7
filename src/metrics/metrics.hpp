#pragma once
// Process metrics, rendered in the Prometheus text exposition format 0.0.4.
//
// Threading: families are created before the first observation and live as
// long as their Registry. add()/observe()/mark() may be called from any
// thread at any rate. Each family keeps its series in shards picked by the
// calling thread, each shard behind a mutex of its own: on the request path a
// thread takes only its own shard's mutex (uncontended but for a scrape),
// never a lock shared by all threads. Nothing is summed until render().
//
// Memory: a series is allocated at its first observation and kept until the
// registry goes; later observations of the same label values allocate
// nothing. Label values must come from bounded sets (catalogue IDs, fixed
// words), since every distinct set of values is a series for good.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zanto::metrics {

// The Content-Type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::string_view>;

namespace detail {
struct Shards;
}

// A monotonically increasing integer per label set (type counter).
class Counter {
 public:
  // `labels` are the values, in the order of the family's label names.
  void add(Labels labels, int64_t v = 1);

 private:
  friend class Registry;
  std::unique_ptr<detail::Shards> shards_;
};

// Observations counted into fixed buckets, with their sum (type histogram).
class Histogram {
 public:
  void observe(Labels labels, double v);

 private:
  friend class Registry;
  std::vector<double> bounds_;  // ascending upper bounds; +Inf is implied
  std::unique_ptr<detail::Shards> shards_;
};

// The latest state of each key (a credential): failing or not. The last
// mark() wins, whichever thread made it.
class StateSet {
 public:
  StateSet();
  ~StateSet();
  void mark(std::string_view key, bool failing);
  // Keys whose latest mark was failing.
  int64_t failing() const;

 private:
  friend class Registry;
  std::unique_ptr<detail::Shards> shards_;
};

// A number kept in per-thread slots (open streams): add() touches only the
// caller's slot; value() sums them.
class Gauge {
 public:
  Gauge();
  ~Gauge();
  void add(int64_t v);
  int64_t value() const;

 private:
  struct Slot;
  std::unique_ptr<Slot[]> slots_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // `name` ends in "_total" by convention; the returned reference lives as
  // long as the registry.
  Counter& counter(std::string name, std::string help, std::vector<std::string> labelNames);
  Histogram& histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                       std::vector<double> bounds);
  // A value read at each render (queue depth, open connections).
  void gauge(std::string name, std::string help, std::function<double()> read);
  // A counter kept elsewhere, read at each render.
  void counterFn(std::string name, std::string help, std::function<double()> read);

  // Every family in the order of registration, series sorted by labels.
  std::string render() const;

 private:
  struct Family;
  std::vector<std::unique_ptr<Family>> families_;
};

// A label value as it stands between double quotes: \, " and newline escaped.
std::string escapeLabelValue(std::string_view v);
// A sample value: integers exactly, others shortest round-trip, +Inf, -Inf, NaN.
std::string formatValue(double v);

// Bucket bounds for latencies in seconds, from 5 ms to a few minutes.
std::vector<double> secondsBuckets();
// Bucket bounds for token counts per request, 1 to 4 Mi in powers of four.
std::vector<double> tokenBuckets();

}  // namespace zanto::metrics
