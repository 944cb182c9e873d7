// The OpenAI Responses endpoint: requests translated into chat completions,
// sent through the same pipeline as chat (model, quota, exact cache,
// failover, accounting), and the answers translated back into a Responses
// object or the Responses event stream.

#include <boost/json.hpp>

#include <openssl/rand.h>

#include "common/strings.hpp"
#include "common/time.hpp"
#include "server/proxy_internal.hpp"
#include "dialects/respond.hpp"
#include "dialects/responses.hpp"

namespace zanto::server {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

std::string newResponseID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Unique enough for an answer's name; never a secret.
    auto t = static_cast<uint64_t>(unixNanos(now()));
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
  }
  return "resp_" + hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

asio::awaitable<void> Server::handleResponses(http::Exchange& ex) const {
  auto in = co_await readProxyRequest(ex);
  if (!in) co_return;
  RequestMeta& meta = in->meta;
  bj::object& body = in->body;
  // The gateway keeps no responses, so a reply to an earlier one would lose
  // its conversation without a word.
  if (auto* prev = body.if_contains("previous_response_id"); prev && !prev->is_null()) {
    co_await writeJSONError(ex, 400,
                            "previous_response_id is not supported: this gateway stores no "
                            "responses; send the whole conversation in input");
    co_return;
  }
  bool stream = shaping::IsStreamRequest(body);
  bool eligible = cache_->chatEligible(body);
  std::function<std::string(const std::string&)> keyFor = [&](const std::string& modelID) {
    return shaping::ResponsesCacheKey(meta.consumerID, modelID, body);
  };
  auto res = co_await resolveRequest(ex, in->model, meta, eligible ? &keyFor : nullptr);
  if (res->outcome != Resolved::Outcome::Ok) co_return;
  if (res->hit) {
    co_await serveCacheHit(ex, *res, meta);
    co_return;
  }
  if (co_await refuseUnusableProvider(ex, *res)) co_return;
  const store::Model& model = res->model;
  bj::object chat = dialects::responsesToOpenAIChat(body, model.ID);
  auto namespaces = dialects::responsesToolNamespaces(body);
  body = bj::object();  // bodies reach 32 MiB: the tree goes before the upstream call
  auto call = co_await chatCompletionsCall(ex, std::move(chat), stream, *res, meta.requestID);
  if (!call) co_return;
  dialects::ResponseInfo info;
  info.id = newResponseID();
  info.model = model.ID;
  info.createdAt = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  info.namespaces = std::move(namespaces);
  Endpoint ep;
  ep.stream = stream;
  ep.cacheable = eligible;
  ep.cacheKey = res->cacheKey;
  ep.translate = [info](std::string_view upstreamBody) { return dialects::openAIChatToResponse(upstreamBody, info); };
  ep.streamTransform = [info] { return dialects::responsesStreamTransform(info); };
  co_await forwardUpstream(ex, res, meta, std::move(*call), std::move(ep));
}

}  // namespace zanto::server
