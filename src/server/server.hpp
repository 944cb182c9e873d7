#pragma once
// The gateway service: configuration, store, vault and their collaborators
// assembled behind one HTTP handler.
//
// A Server is immutable after New and shared by every connection. Store calls
// block, so handlers run them on the server's store executor (onStore), never
// on an I/O thread; that executor runs store calls only.
//
// Client requests read no store at all: keys, consumers, models, providers,
// credentials and quotas come from the in-memory catalogue, quota usage from
// in-memory counters, and a cache miss is decided by the response cache.
// Changes made through this server's admin API apply before its answer (its
// writes mark the catalogue changed); changes made elsewhere
// (the CLI, another gateway on the same database) are picked up by a poll of
// the store every kRefreshInterval.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authn/authn.hpp"
#include "dialects/respond.hpp"
#include "dialects/stream_transform.hpp"
#include "ledger/accounting.hpp"
#include "server/catalogue.hpp"
#include "ledger/response_cache.hpp"
#include "shaping/shaping.hpp"
#include "upstream/client.hpp"
#include "upstream/fetch.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "http/exchange.hpp"
#include "metrics/metrics.hpp"
#include "store/on_store.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::server {

// What the pipeline records of each request lives in the ledger.
using ledger::Accounting;
using ledger::AccountingQueue;
using ledger::QueueLimits;
using ledger::QuotaCounters;
using ledger::RequestMeta;
using ledger::ResponseCache;
using ledger::Success;
using ledger::stamped;

// Answers go out in the client's dialect.
using dialects::readBodyObject;
using dialects::redirect;
using dialects::relaysUpstreamHeaders;
using dialects::requestID;
using dialects::StreamTransform;
using dialects::writeJSON;
using dialects::writeJSONError;
using dialects::writeJSONText;
using store::onStore;

// The answer (403) to a signed-in user without administrator rights on a
// route that needs them.
inline constexpr std::string_view kAdminRightsRequired = "administrator rights required";
// The answer (503) to an admin caller whose key could not be checked because
// the store failed.
inline constexpr std::string_view kStoreUnavailable = "store unavailable";

// Whether a caller may reach an admin path: administrators everywhere,
// signed-in users only where they learn who they are and mint their own key.
bool adminRouteAllowed(bool admin, std::string_view path);

struct GatewayMetrics;

class Server {
 public:
  // Builds the admin token verifier (contacting the identity provider when
  // OpenID Connect is configured) and the other collaborators.
  // With `workers` (one I/O context per thread, ioc among them), each
  // thread's requests call the upstream through that thread's own handle and
  // read the catalogue from that thread's own copy.
  static Result<std::unique_ptr<Server>> New(boost::asio::io_context& ioc, store::Store& st,
                                             const vault::Vault& v, config::Config cfg,
                                             std::vector<boost::asio::io_context*> workers = {});
  ~Server();

  // The complete handler: CORS, then the routes.
  http::Handler Handler() const;
  // The handler of the separate metrics address: GET /metrics with no
  // credential, 404 for everything else.
  http::Handler MetricsHandler() const;
  // The registry GET /metrics renders; gauges of the listener (open
  // connections) are added to it before serving starts.
  metrics::Registry& metrics() const;
  // For a request with a body, on its headers only, before any body byte is
  // read: a route that needs a credential (consumer key, admin credential)
  // without a valid one is answered now, exactly as the whole request would
  // be. A valid credential's outcome stays in the request's context (the
  // route does not check it again) and names the caller whose body budget
  // the body takes.
  boost::asio::awaitable<void> checkBeforeBody(http::Exchange& ex) const;
  // Answers a body refused because the body budget (ownerFull: the
  // caller's share) is spent: 503 in the route's error shape.
  boost::asio::awaitable<void> refuseBody(http::Exchange& ex, bool ownerFull) const;

  static constexpr std::chrono::milliseconds kRefreshInterval{250};

  const config::Config& cfg() const { return cfg_; }
  store::Store& store() const { return store_; }
  // The pool that runs blocking store calls; joined by stop().
  boost::asio::thread_pool& storePool() const { return *storePool_; }
  // Stops the refresh, waits for the store executor's queued work, then
  // joins it.
  void stop();
  // Reads the catalogue again now and publishes it (blocking).
  void reloadCatalogue() const;

  // Everything the handlers need about one proxied request once its model is
  // known: filled by one blocking step on the store executor.
  struct Resolved;
  struct Endpoint;
  // The upstream call's arguments; only the key changes between attempts.
  struct UpstreamCall {
    upstream::Target provider;
    std::string path;
    std::string body;
    std::string requestID;
    // The client's headers the upstream must see as sent.
    upstream::Headers headers = {};
  };

 private:
  Server(boost::asio::io_context& ioc, store::Store& st, const vault::Vault& v, config::Config cfg);

  boost::asio::awaitable<void> serveTop(http::Exchange& ex) const;
  // The CORS fields every answer carries.
  void setCORSHeaders(http::Exchange& ex) const;
  boost::asio::awaitable<void> consumerAuth(http::Exchange& ex) const;
  boost::asio::awaitable<void> adminAuth(http::Exchange& ex) const;
  // A refused credential: the status and message of its answer.
  struct AuthRefusal {
    unsigned status;
    std::string message;
  };
  // Checks the consumer key from the headers (an in-memory lookup); on
  // success the consumer and the snapshot it was found in go into the
  // context.
  std::optional<AuthRefusal> authenticateConsumer(http::Exchange& ex) const;
  // Checks the admin credential from the headers; on success its outcome
  // goes into the context.
  boost::asio::awaitable<std::optional<AuthRefusal>> authenticateAdmin(http::Exchange& ex) const;
  // The catalogue snapshot the request was authenticated against.
  std::shared_ptr<const CatalogueSnapshot> snapshotOf(const http::Exchange& ex) const;
  boost::asio::awaitable<void> handleHealth(http::Exchange& ex) const;
  // GET /metrics on the main address: administrators only.
  boost::asio::awaitable<void> handleMetrics(http::Exchange& ex) const;
  boost::asio::awaitable<void> sendMetrics(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleAuthConfig(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleChatCompletions(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleEmbeddings(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleListModels(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleAnthropicMessages(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleAnthropicCountTokens(http::Exchange& ex) const;
  boost::asio::awaitable<void> handleResponses(http::Exchange& ex) const;
  // Answers a live cache entry found while resolving, and accounts the hit.
  boost::asio::awaitable<void> serveCacheHit(http::Exchange& ex, Resolved& res,
                                             const RequestMeta& meta) const;
  boost::asio::awaitable<void> proxyOpenAI(http::Exchange& ex, std::string path, bool chat) const;
  // Fails over between the request's credentials, gives the chosen answer in
  // the endpoint's wire format (relaying streams) and accounts for it.
  boost::asio::awaitable<void> forwardUpstream(http::Exchange& ex, std::shared_ptr<Resolved> res,
                                               RequestMeta meta, UpstreamCall call,
                                               Endpoint ep) const;
  // Relays one chosen streamed answer and accounts for it (success, or an
  // error with the partial usage when the stream was cut).
  boost::asio::awaitable<void> relayStream(http::Exchange& ex, const Endpoint& ep,
                                           std::unique_ptr<upstream::StreamBody> body, int status,
                                           upstream::Headers headers, RequestMeta meta,
                                           std::string credentialID, store::Model model,
                                           std::chrono::nanoseconds upstreamWait) const;
  // Answers a missing or invalid provider, or credentials that cannot be
  // used; true when it answered.
  boost::asio::awaitable<bool> refuseUnusableProvider(http::Exchange& ex, const Resolved& res) const;
  // The i-th credential's API key, decrypted just before its use.
  Result<std::string> attemptKey(const Resolved& res, int i) const;
  // Reads the model, quota, provider, credentials and their sealed keys in one
  // blocking step; nullopt means the body was answered already.
  // With cacheKeyFor set (a cacheable request), the cache is looked up in the
  // same step with the key it gives for the resolved model.
  // Without checkQuota (a call that spends no tokens) nothing is admitted.
  boost::asio::awaitable<std::shared_ptr<Resolved>> resolveRequest(
      http::Exchange& ex, std::string modelName, RequestMeta meta,
      const std::function<std::string(const std::string&)>* cacheKeyFor,
      bool checkQuota = true) const;
  // Takes a request's units from the allowances shared with other
  // processes; the allowance that refused it, or null when all gave.
  boost::asio::awaitable<const ledger::LeaseSpec*> takeLeases(
      const RequestMeta& meta,
      const std::vector<std::pair<ledger::LeaseSpec, int64_t>>& needs) const;
  // /v1/messages (or its count_tokens) for a model whose provider speaks
  // the Messages API: the client's bytes go upstream with only `model`
  // replaced, and the answer comes back as the upstream gave it.
  // Passes /v1/messages through when its model is on a Messages provider,
  // reading only the body's top level; false: not such a request (nothing
  // was answered).
  boost::asio::awaitable<bool> passThroughIfMessagesProvider(http::Exchange& ex) const;
  boost::asio::awaitable<void> passMessagesThrough(http::Exchange& ex,
                                                   std::shared_ptr<Resolved> res,
                                                   RequestMeta meta, std::string path,
                                                   bool stream, bool countOnly,
                                                   const std::vector<shaping::TopLevelMember>*
                                                       scanned = nullptr) const;

  void registerClientRoutes();
  void registerAdminRoutes();
  // One refresh step on the store executor: the catalogue when the store's
  // change mark moved, the quota counters when the rollups moved, the cache
  // index now and then.
  void refreshStep();
  // Logs every budget notice and posts it to budgets.webhook_url when set.
  void budgetNotices(ledger::BudgetLedger& budgets);
  // Arms the next refresh step; on the refresh strand.
  void scheduleRefresh();

  boost::asio::io_context& ioc_;
  config::Config cfg_;
  store::Store& store_;
  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
  mutable std::mutex reloadMu_;
  std::string lastMark_;
  int refreshTicks_ = 0;
  // The refresh runs on a strand of the store pool, one step at a time,
  // from a timer there; stop() ends it before the pool is joined.
  struct Refresh;
  std::unique_ptr<Refresh> refresh_;
  const vault::Vault& vault_;
  std::optional<authn::TokenVerifier> verifier_;
  // Fetches the identity provider's key set; set only with OpenID Connect.
  std::shared_ptr<upstream::Fetcher> keyFetcher_;
  // Content-Security-Policy of the portal's answers.
  std::string portalPolicy_;
  std::shared_ptr<ResponseCache> cache_;
  std::unique_ptr<upstream::Client> proxy_;
  std::unique_ptr<AccountingQueue> accountingQueue_;
  std::unique_ptr<Accounting> accounting_;
  std::unique_ptr<boost::asio::thread_pool> storePool_;
  std::unique_ptr<GatewayMetrics> metrics_;
  http::Router top_;
  // The routes of top_ behind consumer and admin authentication.
  size_t clientRoute_ = 0, adminRoute_ = 0;
  size_t metricsRoute_ = 0;  // needs an admin credential too
  http::Router client_;
  http::Router admin_;
};

// True for one serialised origin, "scheme://host[:port]" (what CORS reflects).
bool wellFormedOrigin(std::string_view origin);

// Picks the presented key: Authorization (after "Bearer "), then api-key,
// then x-api-key; a gateway key ("zt_ai_", "zt_admin_") wins over others.
std::string extractAPIKey(const http::Exchange& ex);

}  // namespace zanto::server
