#pragma once
// Shared pieces of the proxy handlers (chat, embeddings, streams, Anthropic).

#include <optional>
#include <string>
#include <vector>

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

// "upstream status 503"
inline std::string upstreamStatusText(int status) {
  return "upstream status " + std::to_string(status);
}

inline constexpr size_t kErrorBodyLimit = 2 * 1024 * 1024;

// Reads at most `limit` bytes of an upstream body; a read error ends it.
boost::asio::awaitable<std::string> readLimited(upstream::StreamBody& body, size_t limit);

}  // namespace zanto::server
