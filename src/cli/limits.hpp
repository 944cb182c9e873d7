#pragma once
// Per-minute and concurrency limits on the command line: the flags shared by
// `consumer quota set` and `project limits set`, and `project limits`.

#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "store/store.hpp"

namespace zanto::cli {

struct RateFlags {
  std::string* rpm;
  std::string* tpm;
  std::string* maxInFlight;
  bool any() const { return !rpm->empty() || !tpm->empty() || !maxInFlight->empty(); }
};
RateFlags addRateFlags(FlagSet& fs);
// The limits given (unset when a flag is empty); dies naming a flag whose
// value is not a whole number of 0 or more.
store::RateLimits parseRateFlags(const RateFlags& f);
// " requests_per_minute=N tokens_per_minute=N max_in_flight=N", only those set.
std::string describeRateLimits(const store::RateLimits& l);

// `project limits set|clear`; args start after "limits".
int runProjectLimits(const std::vector<std::string>& args, const std::string& defaultConfig);

}  // namespace zanto::cli
