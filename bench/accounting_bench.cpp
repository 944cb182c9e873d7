// bench-accounting: how many requests' accounting the store sustains, without
// the HTTP server around it. Each "event" is what one successful request
// writes: a usage event, the consumer's rollup and the credential's rollup.
//
//   bench-accounting --driver sqlite --path FILE  [--threads N] [--seconds S] [--batch B]
//   bench-accounting --driver postgres --dsn DSN  [--threads N] [--seconds S] [--batch B]
//
// With --batch 1 (the default) every write is its own store call, as the
// request path makes them today. With --batch B > 1 each thread hands B events
// to RecordUsageEvents and folds their rollups into one increment each: the
// ceiling a writer that commits many requests together could reach.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "store/store.hpp"

namespace {

struct Options {
  std::string driver = "sqlite";
  std::string path;
  std::string dsn;
  int threads = 4;
  double seconds = 5;
  int batch = 1;
};

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr, "bench-accounting: %s\n", msg);
  std::fprintf(stderr,
               "usage: bench-accounting --driver sqlite|postgres (--path FILE | --dsn DSN)\n"
               "       [--threads N] [--seconds S] [--batch B]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--driver")
      o.driver = v;
    else if (a == "--path")
      o.path = v;
    else if (a == "--dsn")
      o.dsn = v;
    else if (a == "--threads")
      o.threads = std::atoi(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--batch")
      o.batch = std::atoi(v.c_str());
    else
      usage(("unknown flag " + a).c_str());
  }
  if (o.driver != "sqlite" && o.driver != "postgres") usage("--driver must be sqlite or postgres");
  if (o.driver == "sqlite" && o.path.empty()) usage("--path is required for sqlite");
  if (o.driver == "postgres" && o.dsn.empty()) usage("--dsn is required for postgres");
  if (o.threads < 1 || o.seconds <= 0 || o.batch < 1)
    usage("threads, seconds and batch must be positive");
  return o;
}

zanto::store::UsageEvent makeEvent(int thread, long n, const std::string& consumer) {
  zanto::store::UsageEvent e;
  e.TS = zanto::now();
  e.ConsumerID = consumer;
  e.ModelID = "bench-chat";
  e.ProviderID = "bench";
  e.CredentialID = "bench-default";
  e.PromptTokens = 42;
  e.CompletionTokens = 96;
  e.TotalTokens = 138;
  e.Cache = "MISS";
  e.LatencyMS = 1;
  e.Verdict = "allowed";
  e.RequestID = "acct-" + std::to_string(thread) + "-" + std::to_string(n);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto opened = zanto::store::Open(o.driver, o.path, o.dsn);
  if (!opened) {
    std::fprintf(stderr, "bench-accounting: opening the store: %s\n",
                 opened.error().message.c_str());
    return 1;
  }
  auto& st = **opened;
  const std::string window = zanto::store::MonthWindowStart(zanto::now());

  std::atomic<long> events{0}, errors{0};
  std::atomic<bool> stop{false};
  auto worker = [&](int t) {
    // A handful of consumers, as a team's keys would spread the load.
    const std::string consumer = "bench-consumer-" + std::to_string(t % 4);
    long n = 0;
    std::vector<zanto::store::UsageEvent> batch;
    while (!stop.load(std::memory_order_relaxed)) {
      if (o.batch == 1) {
        auto e = makeEvent(t, n++, consumer);
        bool ok = st.RecordUsageEvent(e).has_value();
        ok = st.IncrementRollup(consumer, window, e.TotalTokens, 1, 0, 0).has_value() && ok;
        ok = st.IncrementCredentialRollup(e.CredentialID, window, e.TotalTokens, 1, 0, 0)
                 .has_value() &&
             ok;
        if (ok)
          events.fetch_add(1, std::memory_order_relaxed);
        else
          errors.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      batch.clear();
      int64_t tokens = 0;
      for (int i = 0; i < o.batch; ++i) {
        batch.push_back(makeEvent(t, n++, consumer));
        tokens += batch.back().TotalTokens;
      }
      bool ok = st.RecordUsageEvents(batch).has_value();
      ok = st.IncrementRollup(consumer, window, tokens, o.batch, 0, 0).has_value() && ok;
      ok = st.IncrementCredentialRollup("bench-default", window, tokens, o.batch, 0, 0)
               .has_value() &&
           ok;
      if (ok)
        events.fetch_add(o.batch, std::memory_order_relaxed);
      else
        errors.fetch_add(o.batch, std::memory_order_relaxed);
    }
  };

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) threads.emplace_back(worker, t);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)st.Close();

  std::printf(
      "acct-result driver=%s threads=%d batch=%d seconds=%.2f events=%ld errors=%ld "
      "events_per_s=%.0f\n",
      o.driver.c_str(), o.threads, o.batch, elapsed, events.load(), errors.load(),
      static_cast<double>(events.load()) / elapsed);
  return 0;
}
