#pragma once
// A gateway wired to a fake upstream: one provider with credentials, models,
// a consumer key, and helpers that wait for the queued accounting.

#include <memory>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/fake_upstream.hpp"
#include "support/gateway.hpp"

namespace zanto::testing {

struct ProxySetup {
  std::string driver = "sqlite";
  int credentials = 1;           // "up-1" … with priorities 10, 20, …
  std::string extraYaml;         // appended to the config
  int modelFailover = 3;         // of the model "m"
  // The provider's kind; a Messages kind gets the upstream's root as base.
  std::string kind = "openai_compatible";
};

class ProxyFixture {
 public:
  explicit ProxyFixture(const ProxySetup& setup = {});
  ~ProxyFixture();

  FakeUpstream upstream;
  std::unique_ptr<Gateway> gw;
  std::string key;                      // consumer "alice"
  std::vector<std::string> credentialIDs;  // in priority order

  std::string url(const std::string& path) const { return gw->url(path); }
  std::vector<std::string> auth() const { return {"Authorization: Bearer " + key}; }
  HttpResult chat(const std::string& body, std::vector<std::string> headers = {}) const;

  // A store opened on the gateway's database (a second handle).
  store::Store& db();
  // Waits until at least n usage events are stored; returns them newest first.
  std::vector<store::UsageEvent> waitEvents(size_t n, int timeoutSeconds = 20);
  // The events, oldest first.
  std::vector<store::UsageEvent> eventsInOrder(size_t n, int timeoutSeconds = 20);
  store::UsageRollup rollup(const std::string& consumer = "alice");
  store::CredentialRollup credentialRollup(const std::string& credential);

 private:
  std::unique_ptr<store::Store> db_;
};

}  // namespace zanto::testing
