#include "server/gateway_metrics.hpp"

#include <gtest/gtest.h>

namespace zanto::server {
namespace {

TEST(GatewayMetrics, AttemptStatusLabels) {
  struct Case {
    const char* reason;
    const char* label;
  } cases[] = {{"upstream status 503", "503"},
               {"upstream status 429", "429"},
               {"upstream status 99999", "error"},
               {"upstream status 5x3", "error"},
               {"upstream status ", "error"},
               {"connect: connection refused", "error"},
               {"decrypting credential: bad key", "error"}};
  for (const auto& c : cases) EXPECT_EQ(attemptStatusLabel(c.reason), c.label) << c.reason;
}

store::UsageEvent event(std::string model, std::string provider, std::string verdict) {
  store::UsageEvent e;
  e.ModelID = std::move(model);
  e.ProviderID = std::move(provider);
  e.ConsumerID = "alice";
  e.Verdict = std::move(verdict);
  e.Cache = "MISS";
  return e;
}

TEST(GatewayMetrics, RequestsCountOutcomesNotAttemptsAndNeverTheClientsModelName) {
  GatewayMetrics m(false);
  ledger::RequestMeta r;
  r.route = routeLabel("/v1/chat/completions");
  m.onEvent(r, event("m", "up", "error"), true);  // a failed attempt
  m.onEvent(r, event("m", "up", "allowed"), false);
  m.onEvent(r, event("no-such-model-xyz", "", "blocked"), false);
  ledger::RequestMeta other;  // a route the gateway does not proxy
  m.onEvent(other, event("m", "up", "allowed"), false);
  std::string text = m.registry.render();
  EXPECT_NE(text.find("zanto_requests_total{route=\"/v1/chat/completions\",gen_ai_request_model="
                      "\"m\",gen_ai_provider_name=\"up\",verdict=\"allowed\",cache=\"MISS\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("gen_ai_request_model=\"unknown\",gen_ai_provider_name=\"\",verdict="
                      "\"blocked\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{route=\"other\","), std::string::npos) << text;
  EXPECT_EQ(text.find("verdict=\"error\""), std::string::npos) << text;
  EXPECT_EQ(text.find("no-such-model"), std::string::npos) << text;
  EXPECT_EQ(text.find("consumer="), std::string::npos) << text;
}

TEST(GatewayMetrics, CredentialFailsUntilItAnswersAgain) {
  GatewayMetrics m(false);
  auto failing = [&] {
    std::string text = m.registry.render();
    auto at = text.find("\nzanto_credentials_failing ");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 27));
  };
  m.onAttemptFailed("k1", "upstream status 503", true);
  m.onAttemptFailed("k2", "connect: refused", false);
  EXPECT_EQ(failing(), 2);
  m.onAnswer("m", "up", "k1", 400, std::chrono::milliseconds(5));  // the client's fault
  EXPECT_EQ(failing(), 1);
  m.onAnswer("m", "up", "k2", 503, std::chrono::milliseconds(5));
  EXPECT_EQ(failing(), 1);
  m.onAnswer("m", "up", "k2", 200, std::chrono::milliseconds(5));
  EXPECT_EQ(failing(), 0);
  std::string text = m.registry.render();
  EXPECT_NE(text.find("zanto_failovers_total{credential=\"k1\",status=\"503\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("zanto_failovers_total{credential=\"k2\""), std::string::npos);
  EXPECT_NE(text.find("zanto_upstream_errors_total{credential=\"k2\",status=\"error\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("zanto_upstream_errors_total{credential=\"k2\",status=\"503\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zanto::server
