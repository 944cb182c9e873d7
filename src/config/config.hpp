#pragma once
// The gateway's YAML configuration: one immutable record built at start and
// passed by value to the store, the server and their parts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/auth.hpp"

namespace zanto::config {

using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string Host;  // listen address; empty: all interfaces
  long long Port = 0;
  std::string PublicBaseURL;
};

struct StoreConfig {
  std::string Driver;
  std::string Path;
  std::string DSN;
};

struct ExactCacheConfig {
  bool Enabled = false;
  Duration DefaultTTL{0};
  Duration EmbeddingsTTL{0};
  std::string Isolation;
  bool OnlyTemperatureZero = false;
};

struct CacheConfig {
  ExactCacheConfig Exact;
};

struct ProxyConfig {
  long long FailoverMaxAttempts = 0;
  // Models (the gateway's IDs) whose chat-completions and Responses clients
  // get prompt-cache marks on the system prompt and the last turn when sent
  // to a Messages provider; clients of the Messages API set their own.
  std::vector<std::string> CacheBreakpointModels;
  // The longest silence of an upstream between two pieces of its answer,
  // or while it takes none of a large request body (0: five minutes).
  Duration UpstreamIdleTimeout{0};
  // Credentials one request may try when its model sets no limit.
  int MaxAttempts() const;
  Duration IdleTimeout() const;
};

struct MetricsConfig {
  // A second address serving GET /metrics without a credential, for a
  // scraper on a private network ("host:port"); empty: none.
  std::string Listen;
  // Adds the consumer to request and token series (one series per consumer).
  bool ConsumerLabels = false;
};

struct MoneyConfig {
  std::string Currency = "USD";  // ISO 4217 code of every amount
};

struct PricesConfig {
  std::string File;  // replaces the built-in price table; empty: built-in
};

struct BudgetsConfig {
  std::string WebhookURL;  // threshold and exhaustion notices; empty: off
};

struct Config {
  MoneyConfig Money;
  PricesConfig Prices;
  BudgetsConfig Budgets;
  ServerConfig Server;
  StoreConfig Store;
  CacheConfig Cache;
  ProxyConfig Proxy;
  MetricsConfig Metrics;
  config::Auth Auth;

  Status Validate() const;
  std::string PublicBaseURL() const;
  std::string V1BaseURL() const;
  std::string Addr() const;
  // The sign-in advertisement of /auth/config: enabled is always true.
  std::pair<bool, std::optional<OIDCDiscovery>> Discovery() const;
};

// Reads, substitutes environment variables, parses and validates.
Result<Config> Load(const std::string& path);
// Parses already-substituted YAML text; `path` only names the file in errors.
Result<Config> Parse(std::string_view text, const std::string& path);

// Environment substitution of the configuration text: ${NAME}, $NAME and the
// one-character special names; unset variables become empty.
std::string ExpandEnv(std::string_view s);

// Duration texts such as "24h", "1.5h", "2h45m", "-5s", "0".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace zanto::config
