#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace zanto::metrics {
namespace {

TEST(MetricsText, CounterSeriesWithEscapedLabelsSortedAndTyped) {
  Registry r;
  auto& c = r.counter("req_total", "Requests.\nBy model \\ route.", {"model", "route"});
  c.add({"b", "/x"}, 2);
  c.add({"a\"quoted\"", "back\\slash\nnew"});
  c.add({"b", "/x"}, 3);
  EXPECT_EQ(r.render(),
            "# HELP req_total Requests.\\nBy model \\\\ route.\n"
            "# TYPE req_total counter\n"
            "req_total{model=\"a\\\"quoted\\\"\",route=\"back\\\\slash\\nnew\"} 1\n"
            "req_total{model=\"b\",route=\"/x\"} 5\n");
}

TEST(MetricsText, LabelValuesCannotRunIntoEachOther) {
  Registry r;
  auto& c = r.counter("c_total", "c", {"a", "b"});
  c.add({"ab", ""});
  c.add({"a", "b"});
  std::string text = r.render();
  EXPECT_NE(text.find("c_total{a=\"ab\",b=\"\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c_total{a=\"a\",b=\"b\"} 1\n"), std::string::npos) << text;
}

TEST(MetricsText, HistogramBucketsAreCumulativeEndingInInf) {
  Registry r;
  auto& h = r.histogram("lat_seconds", "Latency.", {"model"}, {1, 0.5, 2.5});
  for (double v : {0.1, 0.5, 0.7, 2.5, 9.0}) h.observe({"m"}, v);
  EXPECT_EQ(r.render(),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{model=\"m\",le=\"0.5\"} 2\n"  // a value on a bound counts in it
            "lat_seconds_bucket{model=\"m\",le=\"1\"} 3\n"
            "lat_seconds_bucket{model=\"m\",le=\"2.5\"} 4\n"
            "lat_seconds_bucket{model=\"m\",le=\"+Inf\"} 5\n"
            "lat_seconds_sum{model=\"m\"} 12.8\n"
            "lat_seconds_count{model=\"m\"} 5\n");
}

TEST(MetricsText, UnlabelledFamiliesAndCallbacks) {
  Registry r;
  r.gauge("depth", "Queue depth.", [] { return 3.0; });
  r.counterFn("given_up_total", "Given up.", [] { return 7.0; });
  auto& h = r.histogram("o_seconds", "O.", {}, {0.001});
  h.observe({}, 0.0005);
  EXPECT_EQ(r.render(),
            "# HELP depth Queue depth.\n# TYPE depth gauge\ndepth 3\n"
            "# HELP given_up_total Given up.\n# TYPE given_up_total counter\ngiven_up_total 7\n"
            "# HELP o_seconds O.\n# TYPE o_seconds histogram\n"
            "o_seconds_bucket{le=\"0.001\"} 1\no_seconds_bucket{le=\"+Inf\"} 1\n"
            "o_seconds_sum 0.0005\no_seconds_count 1\n");
}

TEST(MetricsText, SampleValues) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {42, "42"},
               {-3, "-3"},
               {0.25, "0.25"},
               {1e20, "1e+20"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.text) << c.v;
}

// Every thread adds into its own shard; the scrape must still see every add.
TEST(MetricsShards, ConcurrentObservationsAreAllCounted) {
  Registry r;
  auto& c = r.counter("n_total", "n", {"k"});
  auto& h = r.histogram("h", "h", {"k"}, {10});
  Gauge g;
  constexpr int kThreads = 24, kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.add({t % 2 ? "odd" : "even"});
        h.observe({"x"}, 1);
        g.add(1);
        if (i % 2) g.add(-1);
        if (i % 1000 == 0) (void)r.render();  // scrapes while others write
      }
    });
  }
  for (auto& t : ts) t.join();
  std::string text = r.render();
  EXPECT_NE(text.find("n_total{k=\"even\"} 60000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("n_total{k=\"odd\"} 60000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_count{k=\"x\"} 120000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{k=\"x\",le=\"+Inf\"} 120000\n"), std::string::npos) << text;
  EXPECT_EQ(g.value(), kThreads * kEach / 2);
}

TEST(MetricsState, LatestMarkWinsWhicheverThreadMadeIt) {
  StateSet s;
  std::thread([&] { s.mark("c1", true); }).join();
  std::thread([&] { s.mark("c2", true); }).join();
  EXPECT_EQ(s.failing(), 2);
  std::thread([&] { s.mark("c1", false); }).join();  // another thread, later
  EXPECT_EQ(s.failing(), 1);
  s.mark("c2", false);
  s.mark("c3", false);
  EXPECT_EQ(s.failing(), 0);
}

}  // namespace
}  // namespace zanto::metrics
