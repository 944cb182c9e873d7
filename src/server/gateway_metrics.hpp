#pragma once
// The gateway's metric families and how the pipeline feeds them. Owned by
// the Server; every hook is safe from any thread and allocates nothing once
// its series exist (see metrics/metrics.hpp).

#include <chrono>
#include <string_view>

#include "ledger/accounting.hpp"
#include "metrics/metrics.hpp"

namespace zanto::server {

struct GatewayMetrics {
  explicit GatewayMetrics(bool consumerLabels);

  // A usage event as the accounting queues it: requests, tokens.
  void onEvent(const ledger::RequestMeta& r, const store::UsageEvent& e, bool attempt);
  // An attempt that failed on credential `credential` (`reason` as recorded);
  // `next`: another credential is tried after it.
  void onAttemptFailed(std::string_view credential, std::string_view reason, bool next);
  // The upstream's final answer, `status`, from `credential`, which took
  // `spent` from the call to its last byte.
  void onAnswer(std::string_view model, std::string_view provider, std::string_view credential,
                int status, std::chrono::nanoseconds spent);
  void onFirstByte(std::string_view model, std::string_view provider,
                   std::chrono::nanoseconds sinceStart);
  // The x-zanto-overhead-ms figure of an answer, in milliseconds.
  void onOverhead(std::string_view route, double ms);

  const bool consumerLabels;
  metrics::Registry registry;
  metrics::Counter& requests;
  metrics::Histogram& tokens;
  metrics::Histogram& duration;
  metrics::Histogram& firstToken;
  metrics::Histogram& overhead;
  metrics::Counter& cost;
  metrics::Counter& failovers;
  metrics::Counter& upstreamErrors;
  metrics::StateSet credentials;
};

// The static name of a client route for the `route` label: the path when it
// is one of the proxied routes, else "other".
std::string_view routeLabel(std::string_view path);

// The status label of a failed attempt's recorded reason: the upstream's
// status ("upstream status 503" → "503"), or "error" for a call without an
// answer or a key that could not be used.
std::string_view attemptStatusLabel(std::string_view reason);

}  // namespace zanto::server
