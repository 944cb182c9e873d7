// The OpenAI-compatible client endpoints: chat completions and embeddings
// with credential failover and the exact cache, and the model list.

#include <algorithm>
#include <boost/json.hpp>

#include "common/strings.hpp"
#include "dialects/messages_upstream.hpp"
#include "dialects/respond.hpp"
#include "json/json.hpp"
#include "server/gateway_metrics.hpp"
#include "server/proxy_internal.hpp"
#include "store/on_store.hpp"

namespace zanto::server {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<std::shared_ptr<Server::Resolved>> Server::resolveRequest(
    http::Exchange& ex, std::string modelName, RequestMeta meta,
    const std::function<std::string(const std::string&)>* cacheKeyFor, bool checkQuota) const {
  auto res = std::make_shared<Resolved>();
  // Everything but a possible cache hit is in memory: no store call, no hop.
  auto snapshot = snapshotOf(ex);
  auto m = snapshot->resolveModel(modelName);
  if (!m || !m->Enabled) {
    accounting_->auditBlocked(stamped(meta), modelName, "", "model not found or disabled");
    co_await writeJSONError(ex, 400, "model '" + modelName + "' is not available");
    res->outcome = Resolved::Outcome::NotAvailable;
    co_return res;
  }
  res->model = std::move(*m);
  const auto& marked = cfg_.Proxy.CacheBreakpointModels;
  res->cacheBreakpoints = std::find(marked.begin(), marked.end(), res->model.ID) != marked.end();
  // Admits the request into meta (shared by the caller's copy) when under quota.
  auto q = checkQuota ? accounting_->checkQuota(meta, snapshot->quota(meta.consumerID),
                                                snapshot->rateScope(meta.consumerID))
                      : ledger::QuotaVerdict{};
  setRateHeaders(ex, q);
  if (q.blocked) {
    accounting_->auditBlocked(stamped(meta), res->model.ID, res->model.ProviderID, q.reason);
    co_await writeJSONError(ex, 429, q.reason);
    res->outcome = Resolved::Outcome::Quota;
    res->quotaReason = q.reason;
    co_return res;
  }
  if (checkQuota && !snapshot->budgets.empty()) {
    const auto& c = snapshot->consumers;
    auto it = c.find(meta.consumerID);
    std::string project = it == c.end() ? std::string() : it->second.ProjectID;
    auto b = accounting_->checkBudget(meta, project, snapshot->budget("consumer", meta.consumerID),
                                      snapshot->budget("project", project), res->model,
                                      ex.body().size());
    if (b.blocked) {
      accounting_->auditBlocked(stamped(meta), res->model.ID, res->model.ProviderID, b.reason);
      // Waiting does not help: the budget refills only with the next period.
      ex.setHeader("x-should-retry", "false");
      co_await writeJSONError(ex, 429, b.reason);
      res->outcome = Resolved::Outcome::Quota;
      res->quotaReason = b.reason;
      co_return res;
    }
  }
  if (const store::Provider* p = snapshot->provider(res->model.ProviderID)) {
    res->provider = *p;
    res->providerValid = upstream::ValidateProvider(targetOf(*res->provider));
    if (res->providerValid) {
      auto creds = snapshot->credentialsFor(meta.consumerID, res->model.ProviderID);
      if (!creds) {
        res->creds = std::unexpected(creds.error());
      } else {
        res->attempts = std::min<int>(accounting_->maxFailoverAttempts(res->model),
                                      static_cast<int>(creds->size()));
        res->creds->reserve(creds->size());
        for (const auto* c : *creds) res->creds->push_back(c->info);
        for (int i = 0; i < res->attempts; ++i) res->sealed.push_back((*creds)[i]->sealed);
      }
    }
  }
  if (cacheKeyFor) {
    res->cacheKey = (*cacheKeyFor)(res->model.ID);
    // Only a key the index knows is worth a store lookup.
    auto probe = cache_->probe(res->cacheKey, meta.consumerID, now());
    res->hit = std::move(probe.entry);
    if (probe.askStore) {
      auto fetch = [&] { return cache_->fetch(res->cacheKey, meta.consumerID); };
      res->hit = co_await onStore(*storePool_, fetch);
    }
  }
  co_return res;
}

Result<std::string> Server::attemptKey(const Resolved& res, int i) const {
  const auto& sealed = res.sealed[static_cast<size_t>(i)];
  if (!sealed) return std::unexpected(sealed.error());
  return accounting_->decryptSealed(*sealed);
}

asio::awaitable<bool> Server::refuseUnusableProvider(http::Exchange& ex,
                                                     const Resolved& res) const {
  if (!res.provider) {
    co_await writeJSONError(ex, 500, "provider not found");
  } else if (!res.providerValid) {
    co_await writeJSONError(ex, 400, res.providerValid.error().message);
  } else if (!res.creds) {
    co_await writeJSONError(ex, 500, res.creds.error().message);
  } else {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Server::serveCacheHit(http::Exchange& ex, Resolved& res,
                                            const RequestMeta& meta) const {
  int64_t saved = res.hit->PromptTokens + res.hit->CompletionTokens;
  ex.setHeader("X-Zanto-Cache", "HIT");
  ex.setHeader("X-Zanto-Tokens-Saved", std::to_string(saved));
  ex.setHeader("Content-Type", "application/json");
  setOverhead(ex, meta.start, std::chrono::nanoseconds{0});
  // The entry may be shared with the cache's memory: its body is copied.
  co_await ex.send(200, res.hit->ResponseJSON);
  accounting_->recordCacheHit(stamped(meta), res.model, res.cacheKey, saved);
}

std::string modelOf(const bj::object& body) {
  auto it = body.find("model");
  if (it == body.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

asio::awaitable<void> Server::handleChatCompletions(http::Exchange& ex) const {
  co_await proxyOpenAI(ex, "/chat/completions", true);
}

asio::awaitable<void> Server::handleEmbeddings(http::Exchange& ex) const {
  co_await proxyOpenAI(ex, "/embeddings", false);
}

namespace {

// Whether a (stream) chat request wants its usage chunk.
bool streamUsageAsked(const bj::object& body) {
  const bj::value* so = body.if_contains("stream_options");
  const bj::value* iu =
      so && so->is_object() ? so->as_object().if_contains("include_usage") : nullptr;
  return iu && iu->is_bool() && iu->as_bool();
}

}  // namespace

RequestMeta requestMetaOf(const http::Exchange& ex) {
  RequestMeta m;
  m.start = now();
  m.requestID = requestID(ex);
  m.consumerID = ex.context().consumerID;
  m.sessionID = ledger::sessionIDOf(ex.header("x-claude-code-session-id"));
  m.route = routeLabel(ex.path());
  return m;
}

asio::awaitable<std::optional<ProxyRequest>> readProxyRequest(http::Exchange& ex) {
  ProxyRequest r;
  r.meta = requestMetaOf(ex);
  if (r.meta.consumerID.empty()) {
    co_await writeJSONError(ex, 401, "unauthorized");
    co_return std::nullopt;
  }
  auto parsed = co_await readBodyObject(ex);
  if (!parsed) co_return std::nullopt;
  r.body = std::move(*parsed);
  r.model = modelOf(r.body);
  if (r.model.empty()) {
    co_await writeJSONError(ex, 400, "model is required");
    co_return std::nullopt;
  }
  co_return r;
}

Result<Server::UpstreamCall> messagesCallFromChat(bj::object chat, bool stream,
                                                  const Server::Resolved& res,
                                                  std::string requestID) {
  shaping::NormalizeClientChatBody(chat);
  dialects::ToAnthropicOptions o;
  o.cacheBreakpoints = res.cacheBreakpoints;
  bj::object req = dialects::openAIChatToAnthropicRequest(chat, res.model.UpstreamModelID, o);
  if (stream) req["stream"] = true;
  json::Writer w;
  w.value(bj::value(std::move(req)));
  if (w.hadNonFinite()) return fail("json: unsupported value: NaN or infinity");
  return Server::UpstreamCall{targetOf(*res.provider), "/v1/messages", w.take(),
                              std::move(requestID)};
}

void putMessagesStageInFront(Server::Endpoint& ep, const std::string& requestID,
                             const std::string& modelID) {
  auto then = std::move(ep.translate);
  ep.translate = [modelID, then](std::string_view body) -> Result<std::string> {
    auto chat = dialects::anthropicMessageToOpenAIChat(body, modelID);
    if (!chat || !then) return chat;
    return then(*chat);
  };
  auto next = std::move(ep.streamTransform);
  ep.streamTransform = [requestID, modelID, usage = ep.streamUsage,
                        next]() -> std::unique_ptr<StreamTransform> {
    auto first = dialects::anthropicToChatStreamTransform(requestID, modelID, usage);
    if (!next) return first;
    return dialects::chainStreamTransforms(std::move(first), next());
  };
  auto error = std::move(ep.translateError);
  ep.translateError = [error](unsigned status, std::string_view body) {
    std::string chat = dialects::anthropicErrorToOpenAI(status, body);
    return error ? error(status, chat) : chat;
  };
}

asio::awaitable<std::optional<Server::UpstreamCall>> chatCompletionsCall(
    http::Exchange& ex, bj::object chat, bool stream, const Server::Resolved& res,
    std::string requestID) {
  if (upstream::speaksMessages(targetOf(*res.provider))) {
    auto call = messagesCallFromChat(std::move(chat), stream, res, std::move(requestID));
    if (!call) {
      co_await writeJSONError(ex, 400, "invalid request body");
      co_return std::nullopt;
    }
    co_return std::move(*call);
  }
  if (stream) {
    chat["stream"] = true;
    shaping::EnsureStreamUsage(chat);
  }
  auto rewritten = shaping::RewriteModelInBody(std::move(chat), res.model.UpstreamModelID);
  if (!rewritten) {
    co_await writeJSONError(ex, 400, "invalid request body");
    co_return std::nullopt;
  }
  co_return Server::UpstreamCall{targetOf(*res.provider), "/chat/completions",
                                 std::move(*rewritten), std::move(requestID)};
}

asio::awaitable<void> Server::proxyOpenAI(http::Exchange& ex, std::string path, bool chat) const {
  auto in = co_await readProxyRequest(ex);
  if (!in) co_return;
  RequestMeta& meta = in->meta;
  bj::object& body = in->body;
  const std::string& modelName = in->model;
  bool stream = chat && shaping::IsStreamRequest(body);
  bool eligible = chat ? cache_->chatEligible(body) : cache_->embeddingsEligible();
  // The key is computed from the body as the client sent it, with the
  // resolved model, in the store step (the model is known only there).
  std::function<std::string(const std::string&)> keyFor = [&](const std::string& modelID) {
    return chat ? shaping::ChatCacheKey(meta.consumerID, modelID, body)
                : shaping::EmbeddingsCacheKey(meta.consumerID, modelID, body);
  };
  auto res = co_await resolveRequest(ex, modelName, meta, eligible ? &keyFor : nullptr);
  if (res->outcome != Resolved::Outcome::Ok) co_return;
  const store::Model& model = res->model;
  const std::string& key = res->cacheKey;
  if (res->hit) {
    co_await serveCacheHit(ex, *res, meta);
    co_return;
  }
  if (co_await refuseUnusableProvider(ex, *res)) co_return;
  if (stream) shaping::EnsureStreamUsage(body);
  Endpoint ep;
  ep.stream = stream;
  ep.chat = chat;
  ep.cacheable = eligible;
  ep.cacheKey = key;
  if (upstream::speaksMessages(targetOf(*res->provider))) {
    if (!chat) {
      co_await writeJSONError(
          ex, 400,
          "model '" + modelName + "' is served through the Messages API, which has no embeddings");
      co_return;
    }
    ep.streamUsage = streamUsageAsked(body);
    auto call = messagesCallFromChat(std::move(body), stream, *res, meta.requestID);
    if (!call) {
      co_await writeJSONError(ex, 400, "invalid request body");
      co_return;
    }
    co_await forwardUpstream(ex, res, meta, std::move(*call), std::move(ep));
    co_return;
  }
  std::string upstreamBody;
  if (chat) {
    auto rewritten = shaping::RewriteModelInBody(std::move(body), model.UpstreamModelID);
    if (!rewritten) {
      co_await writeJSONError(ex, 400, "invalid request body");
      co_return;
    }
    upstreamBody = std::move(*rewritten);
  } else {
    body["model"] = model.UpstreamModelID;
    upstreamBody = json::Compact(body);
  }
  UpstreamCall call{targetOf(*res->provider), path, std::move(upstreamBody), meta.requestID};
  co_await forwardUpstream(ex, res, meta, std::move(call), std::move(ep));
}

asio::awaitable<void> Server::handleListModels(http::Exchange& ex) const {
  if (ex.context().consumerID.empty()) {
    co_await writeJSONError(ex, 401, "unauthorized");
    co_return;
  }
  auto snapshot = snapshotOf(ex);
  json::Writer w;
  w.beginObject().key("data").beginArray();
  for (const auto& m : snapshot->models) {
    if (!m.Enabled) continue;
    int64_t created = 0;
    if (!isZero(m.CreatedAt) && m.CreatedAt.time_since_epoch().count() >= 0) {
      created =
          std::chrono::duration_cast<std::chrono::seconds>(m.CreatedAt.time_since_epoch()).count();
    }
    w.beginObject();
    w.key("id").string(store::PublicModelID(m.ID));
    w.key("object").string("model");
    w.key("owned_by").string(m.ProviderID);
    w.key("created").int64(created);
    w.endObject();
  }
  w.endArray().key("object").string("list").endObject();
  co_await writeJSONText(ex, 200, w.take());
}

}  // namespace zanto::server
