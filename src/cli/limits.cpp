#include "cli/limits.hpp"

#include <iostream>

#include "cli/runtime.hpp"
#include "common/strings.hpp"

namespace zanto::cli {

RateFlags addRateFlags(FlagSet& fs) {
  return {fs.String("rpm", "", "requests per minute"), fs.String("tpm", "", "tokens per minute"),
          fs.String("max-in-flight", "", "requests in flight at once")};
}

store::RateLimits parseRateFlags(const RateFlags& f) {
  auto one = [](const std::string& flag, const std::string& text) -> std::optional<int64_t> {
    if (text.empty()) return std::nullopt;
    long long v = 0;
    std::string why;
    if (!parseInt64(text, 10, v, &why)) die("invalid --" + flag + ": " + why);
    if (v < 0) die("invalid --" + flag + ": must be 0 or more");
    return v;
  };
  return {one("rpm", *f.rpm), one("tpm", *f.tpm), one("max-in-flight", *f.maxInFlight)};
}

std::string describeRateLimits(const store::RateLimits& l) {
  std::string out;
  if (l.RequestsPerMinute) out += " requests_per_minute=" + std::to_string(*l.RequestsPerMinute);
  if (l.TokensPerMinute) out += " tokens_per_minute=" + std::to_string(*l.TokensPerMinute);
  if (l.MaxInFlight) out += " max_in_flight=" + std::to_string(*l.MaxInFlight);
  return out;
}

int runProjectLimits(const std::vector<std::string>& args, const std::string& defaultConfig) {
  helpIfAsked(args, 0, "project limits");
  const char* usage =
      "usage: zanto-ai project limits set --config <file> --id <id> [--rpm <n>] [--tpm <n>] "
      "[--max-in-flight <n>]\n"
      "       zanto-ai project limits clear --config <file> --id <id>\n";
  if (args.empty() || (args[0] != "set" && args[0] != "clear")) usageExit(usage);
  bool set = args[0] == "set";
  FlagSet fs(set ? "project limits set" : "project limits clear");
  auto cfg = fs.String("config", defaultConfig, "path to config file");
  auto id = fs.String("id", "", "project id");
  RateFlags flags{};
  if (set) flags = addRateFlags(fs);
  fs.ParseOrExit(std::vector<std::string>(args.begin() + 1, args.end()));
  if (id->empty()) usageExit("--id is required\n");
  if (set && !flags.any()) usageExit("at least one of --rpm, --tpm, --max-in-flight is required\n");
  store::RateLimits limits = set ? parseRateFlags(flags) : store::RateLimits{};

  auto rt = openRuntime(*cfg, false);
  if (!set) {
    if (auto known = rt.store->GetProjectLimits(*id); !known) die(known.error());
    if (auto st = rt.store->DeleteProjectLimits(*id); !st) die(st.error());
    std::cout << "limits cleared for project " << quote(*id) << "\n";
  } else {
    if (auto st = rt.store->SetProjectLimits(store::ProjectLimits{*id, limits}); !st)
      die(st.error());
    std::cout << "limits set for project " << quote(*id) << " ("
              << describeRateLimits(limits).substr(1) << ")\n";
  }
  rt.close();
  return 0;
}

}  // namespace zanto::cli
