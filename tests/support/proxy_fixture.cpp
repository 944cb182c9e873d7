#include "support/proxy_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

namespace zanto::testing {

ProxyFixture::ProxyFixture(const ProxySetup& setup) {
  gw = Gateway::Start(setup.driver, setup.extraYaml);
  if (!gw) throw std::runtime_error("no gateway for driver " + setup.driver);
  const bool messages = setup.kind.starts_with("anthropic_");
  auto r = gw->cli({"provider", "add", "--name", "Up", "--kind", setup.kind, "--base-url",
                    messages ? upstream.url() : upstream.baseURL(), "--api-key", "sk-default",
                    "--model", "base"});
  if (r.status != 0) throw std::runtime_error("provider add: " + r.err);
  // The default credential is disabled from the tests' point of view by
  // giving the added ones lower priorities; tests that want it use "up-default".
  for (int i = 1; i <= setup.credentials; ++i) {
    r = gw->cli({"provider", "credential", "add", "--provider", "up", "--api-key",
                 "sk-key-" + std::to_string(i), "--label", "k" + std::to_string(i), "--priority",
                 std::to_string(i * 10)});
    if (r.status != 0) throw std::runtime_error("credential add: " + r.err);
    std::smatch m;
    std::regex_search(r.out, m, std::regex("\"(up-k[0-9]+-[0-9]+)\""));
    credentialIDs.push_back(m[1]);
  }
  r = gw->cli({"model", "enable", "--id", "m", "--provider", "up", "--upstream", "gpt-upstream",
               "--display-name", "Model M", "--failover", std::to_string(setup.modelFailover)});
  if (r.status != 0) throw std::runtime_error("model enable: " + r.err);
  r = gw->cli({"model", "enable", "--id", "emb", "--provider", "up", "--upstream", "text-emb"});
  key = gw->createConsumerKey("alice");
}

ProxyFixture::~ProxyFixture() {
  db_.reset();
  gw.reset();
}

HttpResult ProxyFixture::chat(const std::string& body, std::vector<std::string> headers) const {
  auto h = auth();
  h.insert(h.end(), headers.begin(), headers.end());
  h.push_back("Content-Type: application/json");
  return httpPost(gw->url("/v1/chat/completions"), body, h);
}

store::Store& ProxyFixture::db() {
  if (!db_) {
    auto s = gw->backend().open();
    if (!s) throw std::runtime_error("open store: " + s.error().message);
    db_ = std::move(*s);
  }
  return *db_;
}

std::vector<store::UsageEvent> ProxyFixture::waitEvents(size_t n, int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    auto page = db().ListUsageEventsPage(store::UsageEventFilter{}, 1000, 0);
    if (page && page->events.size() >= n) return page->events;
    if (std::chrono::steady_clock::now() > deadline) {
      return page ? page->events : std::vector<store::UsageEvent>{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<store::UsageEvent> ProxyFixture::eventsInOrder(size_t n, int timeoutSeconds) {
  auto ev = waitEvents(n, timeoutSeconds);
  std::sort(ev.begin(), ev.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return ev;
}

store::UsageRollup ProxyFixture::rollup(const std::string& consumer) {
  return db().GetRollup(consumer, store::MonthWindowStart(now())).value_or(store::UsageRollup{});
}

store::CredentialRollup ProxyFixture::credentialRollup(const std::string& credential) {
  return db().GetCredentialRollup(credential, store::MonthWindowStart(now()))
      .value_or(store::CredentialRollup{});
}

}  // namespace zanto::testing
