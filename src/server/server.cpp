#include "server/server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>
#include <chrono>
#include <future>
#include <random>

#include "common/strings.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "portal/portal.hpp"
#include "keys/keys.hpp"
#include "common/log.hpp"
#include "admin/admin.hpp"
#include "dialects/respond.hpp"
#include "server/gateway_metrics.hpp"
#include "store/on_store.hpp"
#include "ledger/budget_webhook.hpp"

namespace zanto::server {

namespace asio = boost::asio;

namespace {

// Names this process among the gateways on one database: host, process and
// a random part (a restarted process with the same pid is another holder).
std::string instanceName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::random_device rd;
  uint32_t tail = rd();
  return std::string(host) + "/" + std::to_string(::getpid()) + "/" +
         hexEncode({reinterpret_cast<const char*>(&tail), sizeof tail});
}


const char* kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
const char* kAllowHeaders =
    "Authorization, Content-Type, OpenAI-Organization, OpenAI-Project, api-key, x-api-key, "
    "x-request-id, anthropic-version";
const char* kExposeHeaders = "x-zanto-cache, x-zanto-tokens-saved";

bool isZantoAPIKey(std::string_view k) { return hasPrefix(k, "zt_ai_") || hasPrefix(k, "zt_admin_"); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// One serialised origin, "scheme://host[:port]": never "null", a list, a path
// or anything else a browser would not send for a real page.
bool wellFormedOrigin(std::string_view o) {
  size_t sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(o[0])) return false;
  for (char c : o.substr(0, sep))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = o.substr(sep + 3);
  std::string_view host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : rest.substr(1, close - 1))
      if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
        return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  if (port.size() > 5) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

std::string extractAPIKey(const http::Exchange& ex) {
  std::vector<std::string> candidates;
  auto auth = trimSpace(ex.header("Authorization"));
  if (!auth.empty()) {
    // The scheme name is case-insensitive.
    if (auth.size() >= 7 && toLowerASCII(auth.substr(0, 7)) == "bearer ") {
      candidates.emplace_back(trimSpace(auth.substr(7)));
    } else {
      candidates.emplace_back(auth);
    }
  }
  for (const char* h : {"api-key", "x-api-key"}) {
    auto v = trimSpace(ex.header(h));
    if (!v.empty()) candidates.emplace_back(v);
  }
  for (const auto& c : candidates)
    if (isZantoAPIKey(c)) return c;
  return candidates.empty() ? "" : candidates.front();
}

// Complete before the constructor, which destroys the members it made when a later one throws.
struct Server::Refresh {
  explicit Refresh(asio::thread_pool& pool) : strand(pool.get_executor()), timer(strand) {}
  asio::strand<asio::thread_pool::executor_type> strand;
  asio::steady_timer timer;
  bool stopped = false;  // on the strand
};

Server::Server(asio::io_context& ioc, store::Store& st, const vault::Vault& v, config::Config cfg)
    : ioc_(ioc),
      cfg_(std::move(cfg)),
      store_(st),
      vault_(v) {
  // SQLite has one connection; PostgreSQL pools ten.
  size_t threads = cfg_.Store.Driver == "postgres" ? 10 : 1;
  storePool_ = std::make_unique<asio::thread_pool>(threads);
  // Named, so that an operator's thread view tells them apart.
  for (size_t i = 0; i < threads; ++i) {
    asio::post(*storePool_, [] { pthread_setname_np(pthread_self(), "zanto-store"); });
  }
}

Server::~Server() {
  stop();
  proxy_.reset();
}

void Server::stop() {
  if (refresh_) {
    // On the strand: a step running now ends first, and none is armed after.
    auto done = std::make_shared<std::promise<void>>();
    asio::post(refresh_->strand, [r = refresh_.get(), done] {
      r->stopped = true;
      r->timer.cancel();
      done->set_value();
    });
    done->get_future().wait();
  }
  // Queued accounting finishes before the store may close.
  if (storePool_) storePool_->join();
  refresh_.reset();
  // The leases go back to the pool at once instead of at their expiry.
  if (accounting_ && accounting_->leases()) {
    if (auto st = accounting_->leases()->returnAll(); !st)
      log::warn("returning allowance leases failed; they expire on their own",
                {{"error", st.error().message}});
    accounting_->setLeases(nullptr);
  }
}

void Server::reloadCatalogue() const {
  // One reload at a time, so a later one always publishes last.
  std::lock_guard lk(reloadMu_);
  auto s = loadCatalogue(store_);
  if (!s) {
    log::error("catalogue reload failed; serving the previous one", {{"error", s.error().message}});
    return;
  }
  accounting_->prices().setModelPrices((*s)->modelPrices);
  catalogue_->publish(std::move(*s));
}

void Server::budgetNotices(ledger::BudgetLedger& budgets) {
  std::shared_ptr<ledger::BudgetWebhook> hook;
  if (std::string_view url = trimSpace(cfg_.Budgets.WebhookURL); !url.empty())
    hook = std::make_shared<ledger::BudgetWebhook>(std::string(url), cfg_.Money.Currency);
  budgets.setNotify([hook](const ledger::BudgetNotice& n) {
    log::warn(n.event == "budget.exhausted" ? "budget exhausted" : "budget soft threshold reached",
              {{"scope", n.budget.Scope},
               {"id", n.budget.ID},
               {"period", n.budget.Period},
               {"period_start", formatRFC3339Nano(n.periodStart)},
               {"amount", ledger::formatMoney(n.budget.AmountMicros)},
               {"spent", ledger::formatMoney(n.spentMicros)}});
    if (hook) hook->post(n);
  });
}

void Server::refreshStep() {
  auto mark = store_.ChangeMark();
  if (!mark) {
    log::warn("catalogue change check failed", {{"error", mark.error().message}});
  }
  bool changed = mark && *mark != lastMark_;
  if (changed) {
    lastMark_ = *mark;
    reloadCatalogue();
    refreshTicks_ = 0;
  }
  // A changed catalogue may hold new budgets: their spend is read at once.
  if (auto st = changed ? accounting_->refreshUsage() : accounting_->refreshUsageIfMoved(); !st) {
    log::warn("quota usage refresh failed", {{"error", st.error().message}});
  }
  if (const auto& leases = accounting_->leases()) leases->maintain();
  // Entries other processes stored become known now and then; a key this
  // process does not know is only a miss here.
  if (refreshTicks_++ % 40 == 0) {
    (void)cache_->refreshIndex(now());
  }
}

void Server::scheduleRefresh() {
  if (refresh_->stopped) return;
  // The next step waits a whole interval after this one ended: a slow store
  // never has two steps queued.
  refresh_->timer.expires_after(kRefreshInterval);
  refresh_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || refresh_->stopped) return;
    refreshStep();
    scheduleRefresh();
  });
}

Result<std::unique_ptr<Server>> Server::New(asio::io_context& ioc, store::Store& st,
                                            const vault::Vault& v, config::Config cfg,
                                            std::vector<asio::io_context*> workers) {
  std::unique_ptr<Server> s(new Server(ioc, st, v, std::move(cfg)));
  // Each worker thread reads the catalogue from its own copy. Without
  // workers, ioc may be run by several threads: readers share one copy.
  if (!workers.empty()) s->catalogue_->setWorkers(workers);
  std::optional<config::OIDCConfig> oidc;
  if (s->cfg_.Auth.Enabled && s->cfg_.Auth.OIDC) oidc = s->cfg_.Auth.OIDC;
  store::Store* storePtr = &st;
  asio::thread_pool* pool = s->storePool_.get();
  // Only the store call itself runs on the store executor; the rest of the
  // verification stays on the I/O side, so consumer lookups never queue
  // behind admin work.
  authn::APIKeyLookup lookup = [storePtr, pool](std::string hash)
      -> asio::awaitable<Result<std::pair<std::string, bool>>> {
    auto find = [storePtr, &hash] { return storePtr->LookupAdminKey(hash); };
    auto found = co_await onStore(*pool, find);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::pair<std::string, bool>{"", false};
    co_return std::pair<std::string, bool>{"admin", true};
  };
  authn::OIDCOptions oidcOptions;
  if (oidc) {
    // Key-set refreshes go through the asynchronous client and hold no thread.
    // The weak hold lets the fetcher go with the server.
    s->keyFetcher_ = std::make_shared<upstream::Fetcher>(ioc);
    oidcOptions.fetch = [w = std::weak_ptr<upstream::Fetcher>(s->keyFetcher_)](
                            std::string url,
                            std::size_t maxBody) -> asio::awaitable<Result<std::string>> {
      auto f = w.lock();
      if (!f) co_return fail("GET " + url + ": upstream client closed");
      auto getting = f->Get(std::move(url), maxBody);
      f.reset();
      co_return co_await std::move(getting);
    };
  }
  // The portal's sign-in code fetches from the identity provider: its
  // discovery document (under the issuer) and its token endpoint.
  auto identityURLs = std::make_shared<std::vector<std::string>>();
  if (auto sso = s->cfg_.Discovery().second) {
    identityURLs->push_back(sso->Issuer);
    oidcOptions.onTokenEndpoint = [identityURLs](const std::string& url) {
      identityURLs->push_back(url);
    };
  }
  auto verifier = authn::BuildVerifier(true, oidc, lookup, oidcOptions);
  if (!verifier) return std::unexpected(verifier.error());
  s->portalPolicy_ = portal::contentSecurityPolicy(*identityURLs);
  if (oidc && !oidc->Admins) {
    log::warn(
        "single sign-on users have no administrator rights: auth.oidc.admins is not set "
        "(admin keys still work)");
  }
  s->verifier_ = std::move(*verifier);
  s->cache_ = std::make_shared<ResponseCache>(s->cfg_.Cache.Exact, st);
  upstream::ClientOptions clientOptions;
  clientOptions.bodyIdleTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(s->cfg_.Proxy.IdleTimeout());
  if (clientOptions.bodyIdleTimeout.count() <= 0) clientOptions.bodyIdleTimeout = std::chrono::milliseconds(1);
  s->proxy_ = workers.empty() ? std::make_unique<upstream::Client>(ioc, clientOptions)
                              : std::make_unique<upstream::Client>(workers, clientOptions);
  auto counters = std::make_shared<QuotaCounters>();
  auto table = ledger::loadPriceTable(s->cfg_.Prices.File);
  if (!table) return std::unexpected(table.error());
  auto budgets = std::make_shared<ledger::BudgetLedger>();
  s->accountingQueue_ = std::make_unique<AccountingQueue>(st, *s->storePool_, QueueLimits{},
                                                          counters, s->cache_, &ioc, budgets);
  s->accounting_ = std::make_unique<Accounting>(st, v, *s->cache_, *s->accountingQueue_,
                                                s->cfg_.Proxy.MaxAttempts(), counters);
  s->metrics_ = std::make_unique<GatewayMetrics>(s->cfg_.Metrics.ConsumerLabels);
  s->accounting_->setObserver([m = s->metrics_.get()](const RequestMeta& r,
                                                      const store::UsageEvent& e,
                                                      bool attempt) { m->onEvent(r, e, attempt); });
  s->metrics_->registry.gauge(
      "zanto_accounting_queue_depth", "Accounting writes queued and not yet committed.",
      [q = s->accountingQueue_.get()] { return static_cast<double>(q->pending()); });
  s->metrics_->registry.counterFn("zanto_accounting_writes_given_up_total",
                                  "Accounting writes given up (each logged with its content).",
                                  [] { return static_cast<double>(AccountingQueue::givenUp()); });
  s->accounting_->setPriceBook(std::make_shared<ledger::PriceBook>(std::move(*table)));
  s->accounting_->setBudgets(budgets);
  // Gateways sharing a PostgreSQL database share its quotas, budgets and
  // caps in flight through leases; a SQLite file has one gateway.
  if (s->cfg_.Store.Driver == "postgres") {
    auto leases = std::make_shared<ledger::LeasePool>(st, instanceName(), ledger::LeasePool::Clock{},
                                                      &counters->gate());
    s->metrics_->registry.gauge(
        "zanto_allowance_leases",
        "Leases on quotas, budgets and caps in flight this gateway holds in the database.",
        [leases] { return static_cast<double>(leases->held()); });
    s->metrics_->registry.counterFn("zanto_allowance_lease_grants_total",
                                    "Lease grants and renewals asked of the database.",
                                    [leases] { return static_cast<double>(leases->grants()); });
    s->accounting_->setLeases(std::move(leases));
  }
  s->budgetNotices(*budgets);
  // What requests read is in memory before the first request.
  auto mark = st.ChangeMark();
  if (!mark) return wrap("reading the store's change mark", mark.error());
  s->lastMark_ = *mark;
  auto loaded = loadCatalogue(st);
  if (!loaded) return std::unexpected(loaded.error());
  s->accounting_->prices().setModelPrices((*loaded)->modelPrices);
  s->catalogue_->publish(std::move(*loaded));
  if (auto u = s->accounting_->refreshUsage(); !u) return wrap("reading quota usage", u.error());
  if (auto live = s->cache_->refreshIndex(now()); !live)
    return wrap("reading the cache index", live.error());
  s->refreshTicks_ = 1;
  s->refresh_ = std::make_unique<Refresh>(*s->storePool_);
  asio::post(s->refresh_->strand, [p = s.get()] { p->scheduleRefresh(); });

  s->top_.handle("GET /healthz", [p = s.get()](http::Exchange& ex) { return p->handleHealth(ex); });
  s->metricsRoute_ = s->top_.handle(
      "GET /metrics", [p = s.get()](http::Exchange& ex) { return p->handleMetrics(ex); });
  s->top_.handle("GET /auth/config",
                 [p = s.get()](http::Exchange& ex) { return p->handleAuthConfig(ex); });
  s->top_.handle("/portal/", [p = s.get()](http::Exchange& ex) -> asio::awaitable<void> {
    std::string_view path = ex.path();
    if (!hasPrefix(path, "/portal/")) {
      co_await http::sendPlainError(ex, 404, "404 page not found");
      co_return;
    }
    co_await portal::serveFile(ex, std::string(path.substr(8)), p->portalPolicy_);
  });
  s->top_.handle("/portal", [](http::Exchange& ex) { return redirect(ex, "/portal/", 301); });
  s->adminRoute_ =
      s->top_.handle("/admin/v1/", [p = s.get()](http::Exchange& ex) { return p->adminAuth(ex); });
  s->clientRoute_ =
      s->top_.handle("/", [p = s.get()](http::Exchange& ex) { return p->consumerAuth(ex); });
  s->registerClientRoutes();
  s->registerAdminRoutes();
  return s;
}

void Server::registerAdminRoutes() {
  admin::AdminDeps d{store_, *storePool_, vault_, cfg_, *cache_, *proxy_, [this] { reloadCatalogue(); }};
  d.prices = &accounting_->prices();
  d.budgets = accounting_->budgets().get();
  admin::registerCatalogueRoutes(admin_, d);
  admin::registerConsumerRoutes(admin_, d);
  admin::registerMeRoutes(admin_, d);
  admin::registerReportRoutes(admin_, d);
  admin::registerMoneyRoutes(admin_, d);
}

void Server::registerClientRoutes() {
  auto chat = [this](http::Exchange& ex) { return handleChatCompletions(ex); };
  auto embeddings = [this](http::Exchange& ex) { return handleEmbeddings(ex); };
  auto models = [this](http::Exchange& ex) { return handleListModels(ex); };
  auto messages = [this](http::Exchange& ex) { return handleAnthropicMessages(ex); };
  auto countTokens = [this](http::Exchange& ex) { return handleAnthropicCountTokens(ex); };
  auto responses = [this](http::Exchange& ex) { return handleResponses(ex); };
  client_.handle("POST /v1/chat/completions", chat);
  client_.handle("POST /chat/completions", chat);
  client_.handle("POST /v1/embeddings", embeddings);
  client_.handle("POST /embeddings", embeddings);
  client_.handle("GET /v1/models", models);
  client_.handle("GET /models", models);
  client_.handle("POST /v1/messages", messages, http::Dialect::Anthropic);
  client_.handle("POST /messages", messages, http::Dialect::Anthropic);
  client_.handle("POST /v1/messages/count_tokens", countTokens, http::Dialect::Anthropic);
  client_.handle("POST /messages/count_tokens", countTokens, http::Dialect::Anthropic);
  client_.handle("POST /v1/responses", responses, http::Dialect::Responses);
  client_.handle("POST /responses", responses, http::Dialect::Responses);
}

http::Handler Server::Handler() const {
  return [this](http::Exchange& ex) { return serveTop(ex); };
}

void Server::setCORSHeaders(http::Exchange& ex) const {
  auto origin = ex.header("Origin");
  if (ex.hasHeader("Origin")) {
    // Only a real page's origin is reflected (with credentials); anything
    // else gets no permission at all.
    if (wellFormedOrigin(origin)) {
      ex.setHeader("Access-Control-Allow-Origin", origin);
      ex.setHeader("Access-Control-Allow-Credentials", "true");
    }
    ex.setHeader("Vary", "Origin");
  } else {
    ex.setHeader("Access-Control-Allow-Origin", "*");
  }
  ex.setHeader("Access-Control-Allow-Methods", kAllowMethods);
  ex.setHeader("Access-Control-Allow-Headers", kAllowHeaders);
  ex.setHeader("Access-Control-Expose-Headers", kExposeHeaders);
  ex.setHeader("Access-Control-Max-Age", "86400");
}

asio::awaitable<void> Server::serveTop(http::Exchange& ex) const {
  setCORSHeaders(ex);
  if (ex.method() == "OPTIONS") {
    co_await ex.send(204, "");
    co_return;
  }
  // Paths that are not in canonical form are redirected to it first, so no
  // spelling of a path reaches a handler around its checks.
  if (ex.method() != "CONNECT") {
    if (!http::isCanonicalPath(ex.rawPath())) {
      // Built from the path as sent, still escaped: nothing decoded reaches
      // the Location header, and the target stays on this origin.
      co_await redirect(ex, http::canonicalRedirectTarget(ex.rawPath(), ex.rawQuery()), 301);
      co_return;
    }
  }
  co_await top_.serve(ex);
}

std::shared_ptr<const CatalogueSnapshot> Server::snapshotOf(const http::Exchange& ex) const {
  if (const auto& s = ex.context().catalogue) return std::static_pointer_cast<const CatalogueSnapshot>(s);
  return catalogue_->get();
}

std::optional<Server::AuthRefusal> Server::authenticateConsumer(http::Exchange& ex) const {
  std::string key = extractAPIKey(ex);
  if (key.empty()) return AuthRefusal{401, "missing api key (Authorization: Bearer zt_ai_...)"};
  auto snapshot = catalogue_->get();
  const std::string* consumer = snapshot->consumerOf(keys::HashKey(key));
  if (!consumer) return AuthRefusal{401, "invalid consumer key"};
  ex.context().consumerID = *consumer;
  ex.context().catalogue = std::move(snapshot);
  return std::nullopt;
}

asio::awaitable<void> Server::consumerAuth(http::Exchange& ex) const {
  // Requests with a body were checked before it was read.
  if (ex.context().consumerID.empty()) {
    ex.context().dialect = client_.dialectOf(ex.rawPath());
    if (auto refused = authenticateConsumer(ex)) {
      co_await writeJSONError(ex, refused->status, std::move(refused->message));
      co_return;
    }
  }
  co_await client_.serve(ex);
  // The overhead figure exactly as the client was told it.
  auto figure = ex.responseHeaders().find("x-zanto-overhead-ms");
  if (figure != ex.responseHeaders().end()) {
    std::string_view text = figure->value();
    double ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc()) metrics_->onOverhead(routeLabel(ex.path()), ms);
  }
}

bool adminRouteAllowed(bool admin, std::string_view path) {
  return admin || path == "/admin/v1/me" || path == "/admin/v1/me/keys";
}

asio::awaitable<std::optional<Server::AuthRefusal>> Server::authenticateAdmin(
    http::Exchange& ex) const {
  if (!verifier_) co_return AuthRefusal{500, "admin auth is not configured"};
  std::string token = extractAPIKey(ex);
  if (token.empty()) co_return AuthRefusal{401, "missing bearer token"};
  // Verified on this I/O thread: the admin-key lookup hops to the store
  // executor by itself and a key-set refresh waits asynchronously.
  auto verifying = (*verifier_)(token);
  auto info = co_await std::move(verifying);
  if (!info) {
    // The key may be right: the store that knows could not be asked. The
    // reason goes to the log only, as the caller is not known yet.
    if (info.error().code == ErrorCode::Unavailable) {
      log::error("admin authentication failed: store unavailable",
                 {{"error", info.error().message}});
      co_return AuthRefusal{503, std::string(kStoreUnavailable)};
    }
    co_return AuthRefusal{401, "invalid bearer token"};
  }
  if (!info->UserID.empty()) ex.context().adminUser = info->UserID;
  ex.context().caller = {info->Kind, info->Issuer, info->Subject, info->Email, info->Admin};
  bool allowed = adminRouteAllowed(info->Admin, ex.path());
  // Refused before the body too: a signed-in user cannot make the gateway
  // read a body for a route they may not call.
  if (!allowed) co_return AuthRefusal{403, std::string(kAdminRightsRequired)};
  co_return std::nullopt;
}

asio::awaitable<void> Server::adminAuth(http::Exchange& ex) const {
  // Requests with a body were checked before it was read.
  if (ex.context().caller.kind.empty()) {
    if (auto refused = co_await authenticateAdmin(ex)) {
      co_await writeJSONError(ex, refused->status, std::move(refused->message));
      co_return;
    }
  }
  co_await admin_.serve(ex);
}

metrics::Registry& Server::metrics() const { return metrics_->registry; }

asio::awaitable<void> Server::sendMetrics(http::Exchange& ex) const {
  ex.setHeader("Content-Type", metrics::kContentType);
  ex.setHeader("Cache-Control", "no-store");
  co_await ex.send(200, metrics_->registry.render());
}

asio::awaitable<void> Server::handleMetrics(http::Exchange& ex) const {
  // A request with a body was checked before it was read.
  if (ex.context().caller.kind.empty()) {
    if (auto refused = co_await authenticateAdmin(ex)) {
      co_await writeJSONError(ex, refused->status, std::move(refused->message));
      co_return;
    }
  }
  co_await sendMetrics(ex);
}

http::Handler Server::MetricsHandler() const {
  return [this](http::Exchange& ex) -> asio::awaitable<void> {
    if (ex.path() != "/metrics") {
      co_await http::sendPlainError(ex, 404, "404 page not found");
    } else if (ex.method() != "GET" && ex.method() != "HEAD") {
      ex.setHeader("Allow", "GET, HEAD");
      co_await http::sendPlainError(ex, 405, "Method Not Allowed");
    } else {
      co_await sendMetrics(ex);
    }
  };
}

asio::awaitable<void> Server::handleHealth(http::Exchange& ex) const {
  co_await writeJSONText(ex, 200, R"({"status":"ok"})");
}

asio::awaitable<void> Server::handleAuthConfig(http::Exchange& ex) const {
  auto [enabled, oidc] = cfg_.Discovery();
  json::Writer w;
  w.beginObject();
  w.key("enabled").boolean(enabled);
  w.key("login_methods").beginArray();
  if (oidc) w.string("oidc");
  w.string("consumer_key").endArray();
  w.key("oidc");
  if (oidc) {
    w.beginObject().key("issuer").string(oidc->Issuer).key("client_id").string(oidc->ClientID);
    if (oidc->PreferIDToken) w.key("prefer_id_token").boolean(true);
    w.endObject();
  } else {
    w.null();
  }
  w.key("public_base_url").string(cfg_.PublicBaseURL());
  w.key("v1_base_url").string(cfg_.PublicBaseURL() + "/v1");
  w.endObject();
  co_await writeJSONText(ex, 200, w.take());
}

}  // namespace zanto::server
