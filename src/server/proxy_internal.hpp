#pragma once
// Shared pieces of the proxy handlers (chat, embeddings, streams, Anthropic).

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialects/stream_transform.hpp"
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
  // Prompt-cache marks are added when the request is put into the Messages API.
  bool cacheBreakpoints = false;
  // The exact cache's key and, when it held a live entry, the entry.
  std::string cacheKey;
  ResponseCache::Entry hit;
};

// The part of a provider record the upstream client needs.
inline upstream::Target targetOf(const store::Provider& p) {
  return {p.ID, p.Kind, p.BaseURL};
}

// The body's `model` when it is text, else "".
std::string modelOf(const boost::json::object& body);

// Who asks, when, under which request ID and client session.
RequestMeta requestMetaOf(const http::Exchange& ex);

// What every proxied endpoint reads first: who asks, the body, the model.
struct ProxyRequest {
  RequestMeta meta;
  boost::json::object body;
  std::string model;
};
// Reads it, or answers 401 (no consumer), 413, 400 "invalid json body" or
// 400 "model is required" and gives nullopt.
boost::asio::awaitable<std::optional<ProxyRequest>> readProxyRequest(http::Exchange& ex);

// The chat-completions call of a translated request: the chat object marked
// as a stream when asked, rewritten for the model's upstream ID; nullopt
// after answering 400 "invalid request body".
boost::asio::awaitable<std::optional<Server::UpstreamCall>> chatCompletionsCall(
    http::Exchange& ex, boost::json::object chat, bool stream, const Server::Resolved& res,
    std::string requestID);

// How an endpoint speaks to its client: the wire format of its answers, and
// what the accounting of a success needs to know.
struct Server::Endpoint {
  bool stream = false;
  bool chat = true;        // chat completions (else embeddings)
  bool cacheable = false;  // a successful answer is stored under cacheKey
  std::string cacheKey;
  // Endpoints that answer in another wire format than the upstream's
  // (Anthropic Messages, Responses) set both: a 2xx body turned into the
  // client's answer, and the stream's transform.
  std::function<Result<std::string>(std::string_view)> translate;
  std::function<std::unique_ptr<StreamTransform>()> streamTransform;
  // A final upstream error in the client's format; unset: passed on as it is.
  std::function<std::string(unsigned, std::string_view)> translateError;
  // The upstream speaks the client's own API: its status, headers and body
  // reach the client as they are.
  bool passThrough = false;
  // A success is accounted as a usage event (count_tokens spends nothing).
  bool recordsUsage = true;
  // A stream's chat chunks end with a usage chunk (what a chat client asked
  // for; the translating endpoints always want it).
  bool streamUsage = true;
};

// For an upstream that speaks the Messages API while the endpoint speaks
// chat completions (or translates from them): a Messages → chat stage goes
// in front of the endpoint's own answer, stream and error translation.
void putMessagesStageInFront(Server::Endpoint& ep, const std::string& requestID,
                             const std::string& modelID);

// The Messages API form of a chat-completions request, for a provider that
// speaks it; the error says why it has no JSON form.
Result<Server::UpstreamCall> messagesCallFromChat(boost::json::object chat, bool stream,
                                                  const Server::Resolved& res,
                                                  std::string requestID);

// "x-zanto-overhead-ms": the time the gateway itself spent on a request, from
// `start` to now minus the time it waited on the upstream, in milliseconds
// with three decimals.
std::string formatOverheadMS(std::chrono::nanoseconds spent);
void setOverhead(http::Exchange& ex, Time start, std::chrono::nanoseconds upstreamWait);

// The rate-limit headers of an admission decision (OpenAI's names, or
// Anthropic's on the Messages paths), and on a refusal Retry-After or
// x-should-retry: false.
void setRateHeaders(http::Exchange& ex, const ledger::QuotaVerdict& v);
// x-ratelimit-* and anthropic-ratelimit-* (any case).
bool isRateLimitHeader(std::string_view name);

// The reason a translation failed, as the client is told it.
inline constexpr std::string_view kTranslateFailed = "failed to translate upstream response";

}  // namespace zanto::server
