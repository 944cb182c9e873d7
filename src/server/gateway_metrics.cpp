#include "server/gateway_metrics.hpp"

#include <algorithm>
#include <array>

#include "common/strings.hpp"
#include "upstream/client.hpp"

namespace zanto::server {

namespace {

std::vector<std::string> requestLabels(bool consumer) {
  std::vector<std::string> l{"route", "gen_ai_request_model", "gen_ai_provider_name", "verdict",
                             "cache"};
  if (consumer) l.push_back("consumer");
  return l;
}

std::vector<std::string> costLabels(bool consumer) {
  std::vector<std::string> l = {"gen_ai_request_model", "gen_ai_provider_name"};
  if (consumer) l.push_back("consumer");
  return l;
}

std::vector<std::string> tokenLabels(bool consumer) {
  std::vector<std::string> l{"gen_ai_request_model", "gen_ai_provider_name", "gen_ai_token_type"};
  if (consumer) l.push_back("consumer");
  return l;
}

// The gateway's own share of a request is well under a second.
std::vector<double> overheadBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// HTTP statuses as static texts, so labels never own memory per request.
std::string_view statusText(int status) {
  static const auto table = [] {
    std::array<std::string, 600> t;
    for (int i = 0; i < 600; ++i) t[static_cast<size_t>(i)] = std::to_string(i);
    return t;
  }();
  if (status < 100 || status >= 600) return "error";
  return table[static_cast<size_t>(status)];
}

}  // namespace

GatewayMetrics::GatewayMetrics(bool consumerLabels)
    : consumerLabels(consumerLabels),
      requests(registry.counter("zanto_requests_total",
                                "Requests by route, model, provider, verdict and cache state, as "
                                "the usage log records them.",
                                requestLabels(consumerLabels))),
      tokens(registry.histogram("gen_ai_client_token_usage",
                                "Tokens per request by kind (cache_read and cache_write are part "
                                "of input).",
                                tokenLabels(consumerLabels), metrics::tokenBuckets())),
      duration(registry.histogram(
          "gen_ai_server_request_duration_seconds",
          "Upstream latency of the chosen answer, from the call to its last byte.",
          {"gen_ai_request_model", "gen_ai_provider_name"}, metrics::secondsBuckets())),
      firstToken(registry.histogram(
          "gen_ai_server_time_to_first_token_seconds",
          "Time from a streamed request's arrival to the upstream's first piece of answer.",
          {"gen_ai_request_model", "gen_ai_provider_name"}, metrics::secondsBuckets())),
      overhead(
          registry.histogram("zanto_overhead_seconds",
                             "Time the gateway itself spent on a request (x-zanto-overhead-ms).",
                             {"route"}, overheadBuckets())),
      cost(registry.counter("zanto_cost_micros_total",
                            "Known cost of answered requests in micro-units of money.currency, by "
                            "model and provider (unpriced requests add nothing).",
                            costLabels(consumerLabels))),
      failovers(registry.counter("zanto_failovers_total",
                                 "Attempts that failed and handed the request to the next "
                                 "credential, by the failed credential and status.",
                                 {"credential", "status"})),
      upstreamErrors(registry.counter(
          "zanto_upstream_errors_total",
          "Upstream attempts that failed or answered with an error status, by credential and "
          "status (error: no answer).",
          {"credential", "status"})) {
  registry.gauge("zanto_credentials_failing", "Credentials whose last attempt failed.",
                 [this] { return static_cast<double>(credentials.failing()); });
}

void GatewayMetrics::onEvent(const ledger::RequestMeta& r, const store::UsageEvent& e,
                             bool attempt) {
  if (attempt) return;
  std::string_view route = r.route.empty() ? std::string_view("other") : r.route;
  // A model that did not resolve has no provider, and its name is whatever
  // the client sent: not a label value, or series would grow without bound.
  std::string_view model = e.ProviderID.empty() ? std::string_view("unknown") : e.ModelID;
  if (consumerLabels)
    requests.add({route, model, e.ProviderID, e.Verdict, e.Cache, e.ConsumerID});
  else
    requests.add({route, model, e.ProviderID, e.Verdict, e.Cache});
  auto observe = [&](std::string_view kind, int64_t n) {
    if (consumerLabels)
      tokens.observe({model, e.ProviderID, kind, e.ConsumerID}, static_cast<double>(n));
    else
      tokens.observe({model, e.ProviderID, kind}, static_cast<double>(n));
  };
  if (e.PromptTokens > 0 || e.CompletionTokens > 0) {
    observe("input", e.PromptTokens);
    observe("output", e.CompletionTokens);
  }
  if (e.CacheReadTokens) observe("cache_read", *e.CacheReadTokens);
  if (e.CacheWriteTokens) observe("cache_write", *e.CacheWriteTokens);
  if (e.CostMicros && *e.CostMicros > 0) {
    if (consumerLabels)
      cost.add({model, e.ProviderID, e.ConsumerID}, *e.CostMicros);
    else
      cost.add({model, e.ProviderID}, *e.CostMicros);
  }
}

void GatewayMetrics::onAttemptFailed(std::string_view credential, std::string_view reason,
                                     bool next) {
  std::string_view status = attemptStatusLabel(reason);
  upstreamErrors.add({credential, status});
  if (next) failovers.add({credential, status});
  if (!credential.empty()) credentials.mark(credential, true);
}

void GatewayMetrics::onAnswer(std::string_view model, std::string_view provider,
                              std::string_view credential, int status,
                              std::chrono::nanoseconds spent) {
  duration.observe({model, provider}, seconds(spent));
  if (status >= 400) upstreamErrors.add({credential, statusText(status)});
  // A client's mistake (400, 404, 413) says nothing of the credential.
  if (!credential.empty())
    credentials.mark(credential, status >= 400 && upstream::RetryableStatus(status));
}

void GatewayMetrics::onFirstByte(std::string_view model, std::string_view provider,
                                 std::chrono::nanoseconds sinceStart) {
  firstToken.observe({model, provider}, seconds(sinceStart));
}

void GatewayMetrics::onOverhead(std::string_view route, double ms) {
  overhead.observe({route}, std::max(0.0, ms) / 1000.0);
}

std::string_view routeLabel(std::string_view path) {
  static constexpr std::string_view kRoutes[] = {"/v1/chat/completions",
                                                 "/chat/completions",
                                                 "/v1/embeddings",
                                                 "/embeddings",
                                                 "/v1/messages",
                                                 "/messages",
                                                 "/v1/messages/count_tokens",
                                                 "/messages/count_tokens",
                                                 "/v1/responses",
                                                 "/responses"};
  for (std::string_view r : kRoutes)
    if (r == path) return r;
  return "other";
}

std::string_view attemptStatusLabel(std::string_view reason) {
  constexpr std::string_view prefix = "upstream status ";
  if (!hasPrefix(reason, prefix)) return "error";
  std::string_view code = reason.substr(prefix.size());
  int n = 0;
  for (char c : code) {
    if (c < '0' || c > '9' || n > 999) return "error";
    n = n * 10 + (c - '0');
  }
  return statusText(n);
}

}  // namespace zanto::server
