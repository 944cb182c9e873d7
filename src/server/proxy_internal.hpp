#pragma once
// Shared pieces of the proxy handlers (chat, embeddings, streams, Anthropic).

#include <optional>
#include <string>
#include <vector>

#include "server/failover.hpp"
#include "server/server.hpp"

namespace zanto::server {

struct Server::Resolved {
  enum class Outcome { Ok, NotAvailable, Quota };
  Outcome outcome = Outcome::Ok;
  store::Model model;
  std::string quotaReason;
  // Provider and credentials, or the error to answer once the cache missed.
  std::optional<store::Provider> provider;  // empty: "provider not found"
  Status providerValid;
  Result<std::vector<store::ProviderCredential>> creds{std::vector<store::ProviderCredential>{}};
  // Sealed keys of the credentials that may be tried, in order.
  std::vector<Result<store::SealedSecret>> sealed;
  int attempts = 0;
  // The exact cache's key and, when it held a live entry, the entry.
  std::string cacheKey;
  std::optional<store::CacheEntry> hit;
};

// Answers 413 for a request body over the limit; true when it answered.
boost::asio::awaitable<bool> refuseOversizedBody(http::Exchange& ex);

// How an endpoint speaks to its client: the wire format of its answers, and
// what the accounting of a success needs to know.
struct Server::Endpoint {
  bool anthropic = false;  // answers translated to Anthropic Messages
  bool stream = false;
  bool chat = true;        // chat completions (else embeddings)
  bool cacheable = false;  // a successful answer is stored under cacheKey
  std::string cacheKey;
};

}  // namespace zanto::server
