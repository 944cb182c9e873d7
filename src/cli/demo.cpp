// demo seed: fills a store with synthetic but plausible traffic for the
// dashboards, deterministic in the event number.

#include <iostream>
#include <map>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"

namespace zanto::cli {
namespace {

struct DemoConsumer {
  const char* id;
  const char* name;
  const char* kind;
};

constexpr DemoConsumer kDemoConsumers[] = {
    {"prueba", "prueba", "agent"},
    {"cursor-ide", "Cursor IDE", "human"},
    {"continue-vscode", "Continue (VS Code)", "human"},
    {"claude-code", "Claude Code", "agent"},
    {"opencode", "OpenCode", "agent"},
    {"ci-bot", "CI Bot", "system"},
};

constexpr const char* kVerdicts[8] = {"allowed", "allowed", "allowed", "allowed",
                                      "allowed", "allowed", "blocked", "error"};
constexpr const char* kCacheVerdicts[7] = {"MISS", "MISS", "MISS", "HIT", "HIT", "SKIP", "BYPASS"};
constexpr int kHours[16] = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 8, 22, 7, 23};
constexpr size_t kBatchSize = 500;

struct modelRef {
  std::string ID;
  std::string ProviderID;
  std::string CredID;
};

struct RollupSum {
  int64_t tokens = 0, requests = 0, cacheHits = 0, tokensSaved = 0;
};

template <class T>
T orDie(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

}  // namespace

namespace {

// Builds event j of a seeding run that starts at `start`.
store::UsageEvent demoEvent(long long j, long long days, Time start, const std::string& consumer,
                            const std::string& model, const std::string& provider,
                            const std::string& credential) {
  using namespace std::chrono;
  store::UsageEvent e;
  auto day = floor<std::chrono::days>(start + hours(24) * (j % days));
  e.TS = Time{day} + hours(kHours[j % 16]) + minutes((7 * j) % 60) + seconds((13 * j) % 60);
  e.ConsumerID = consumer;
  e.ModelID = model;
  e.ProviderID = provider;
  e.CredentialID = credential;
  e.Verdict = kVerdicts[j % 8];
  e.Cache = e.Verdict == "allowed" ? kCacheVerdicts[j % 7] : "SKIP";
  if (e.Verdict == "blocked") e.BlockedReason = "quota exceeded";
  if (e.Verdict == "error") e.BlockedReason = "upstream status 429";
  if (e.Verdict == "allowed") {
    e.PromptTokens = (j % 180) + 40;
    e.CompletionTokens = (j % 220) + 10;
  } else {
    e.PromptTokens = ((j % 180) + 40) / 2;
    e.CompletionTokens = 0;
  }
  e.TotalTokens = e.PromptTokens + e.CompletionTokens;
  if (e.Cache == "HIT") {
    e.TokensSaved = e.TotalTokens;
    e.PromptTokens = e.CompletionTokens = e.TotalTokens = 0;
    e.LatencyMS = (j % 40) + 5;
  } else {
    e.LatencyMS = (j % 900) + 80;
  }
  e.RequestID = "req_seed_" + std::to_string(j + 1);
  return e;
}

}  // namespace

int runDemo(const std::vector<std::string>& args) {
  helpIfAsked(args, 0, "demo");
  if (args.empty()) usageExit("usage: zanto-ai demo seed --config <file> [--events 10000] [--days 14]\n");
  if (args[0] != "seed") usageExit("unknown demo subcommand " + quote(args[0]) + "\n");

  FlagSet fs("demo seed");
  auto cfg = fs.String("config", kDefaultConfigPath, "path to config file");
  auto events = fs.Int("events", 10000, "number of usage events to insert");
  auto days = fs.Int("days", 14, "spread events across this many past days");
  fs.ParseOrExit(std::vector<std::string>(args.begin() + 1, args.end()));
  if (*events < 1) die("--events must be >= 1");
  if (*days < 1) die("--days must be >= 1");
  // Further back than this leaves the range of stored times.
  if (*days > 100000) die("--days must be <= 100000");

  auto rt = openRuntime(*cfg, false);
  auto& st = *rt.store;
  for (const auto& dc : kDemoConsumers) {
    if (st.GetConsumer(dc.id)) continue;
    if (auto r = st.CreateConsumer(store::Consumer{dc.id, dc.name, dc.kind, "", true, now()}); !r)
      die(r.error());
  }

  auto models = orDie(st.ListModels());
  if (models.empty()) die("no models configured \u2014 add a provider/model first, then re-run demo seed");
  auto consumers = orDie(st.ListConsumers());
  if (consumers.empty()) die("no consumers available");

  std::vector<modelRef> refs;
  for (const auto& m : models) {
    if (!m.Enabled) continue;
    modelRef ref{m.ID, m.ProviderID, store::defaultCredentialID(m.ProviderID)};
    if (auto creds = st.ListProviderCredentials(m.ProviderID); creds && !creds->empty()) {
      ref.CredID = creds->front().ID;
    }
    refs.push_back(std::move(ref));
  }
  if (refs.empty()) die("no enabled models");

  Time start = now() - std::chrono::hours(24) * (*days);
  std::cout << "seeding " << *events << " usage events across " << *days << " days\u2026\n";
  std::cout.flush();

  // Keyed by (consumer, window): consumer IDs are free text and may hold any
  // separator.
  std::map<std::pair<std::string, std::string>, RollupSum> rollups;
  std::vector<store::UsageEvent> batch;
  batch.reserve(kBatchSize);
  for (long long j = 0; j < *events; ++j) {
    const auto& c = consumers[static_cast<size_t>(j % static_cast<long long>(consumers.size()))];
    const auto& ref = refs[static_cast<size_t>(j % static_cast<long long>(refs.size()))];
    auto e = demoEvent(j, *days, start, c.ID, ref.ID, ref.ProviderID, ref.CredID);
    auto& sum = rollups[{c.ID, store::MonthWindowStart(e.TS)}];
    sum.tokens += e.TotalTokens;
    sum.requests += 1;
    if (e.Cache == "HIT") {
      sum.cacheHits += 1;
      sum.tokensSaved += e.TokensSaved;
    }
    batch.push_back(std::move(e));
    if (batch.size() == kBatchSize) {
      if (auto r = st.RecordUsageEvents(batch); !r) die(r.error());
      batch.clear();
      std::cout << "  \u2026" << (j + 1) << "/" << *events << "\n";
      std::cout.flush();
    }
  }
  if (!batch.empty()) {
    if (auto r = st.RecordUsageEvents(batch); !r) die(r.error());
  }
  for (const auto& [key, sum] : rollups) {
    if (auto r = st.IncrementRollup(key.first, key.second, sum.tokens, sum.requests,
                                    sum.cacheHits, sum.tokensSaved);
        !r)
      die(r.error());
  }
  std::cout << "done: inserted " << *events << " events for " << consumers.size() << " consumers / "
            << refs.size() << " models\n";
  rt.close();
  return 0;
}

}  // namespace zanto::cli
