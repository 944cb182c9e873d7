// The Anthropic Messages endpoint: requests translated into OpenAI chat
// completions, sent through the same pipeline, and the answers translated
// back into one message object or an Anthropic event stream.

#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/anthropic.hpp"
#include "server/proxy_internal.hpp"
#include "server/respond.hpp"

namespace zanto::server {

namespace asio = boost::asio;
namespace bj = boost::json;

// The caller must carry a consumer ID, or the request gets 401 before its body is read. The body
// must parse as a JSON object. The model must be a non-empty string. The request is then resolved,
// translated to an OpenAI chat body, and forwarded with the Anthropic flags set.
asio::awaitable<void> Server::handleAnthropicMessages(http::Exchange& ex) const {
  RequestMeta meta;
  meta.start = now();
  meta.requestID = requestID(ex);
  meta.consumerID = ex.context().consumerID;
  if (meta.consumerID.empty()) {
    co_await writeJSONError(ex, 401, "unauthorized");
    co_return;
  }
  if (co_await refuseOversizedBody(ex)) co_return;
  std::optional<bj::object> req;
  {
    auto v = json::parse(ex.body());
    // A body of JSON null counts as an empty object. It gets past the JSON check and then fails
    // with 400 "model is required".
    if (v && v->is_null()) req.emplace();
    if (v && v->is_object()) req = std::move(v->as_object());
  }
  if (!req) {
    co_await writeJSONError(ex, 400, "invalid json body");
    co_return;
  }
  std::string modelName;
  if (auto* m = req->if_contains("model"); m && m->is_string()) modelName = std::string(m->as_string());
  if (modelName.empty()) {
    co_await writeJSONError(ex, 400, "model is required");
    co_return;
  }
  auto res = co_await resolveRequest(ex, modelName, meta, nullptr);
  // Only the Ok outcome goes on; for any other outcome this handler returns without writing
  // anything itself.
  if (res->outcome != Resolved::Outcome::Ok) co_return;
  const store::Model& model = res->model;
  bj::object chat = anthropicToOpenAIChat(*req, model.ID);
  auto* streamFlag = req->if_contains("stream");
  // Only a boolean true turns on streaming. A string "true" or the number 1 gets a single message
  // answer.
  bool stream = streamFlag && streamFlag->is_bool() && streamFlag->as_bool();
  if (stream) {
    // Set after translation, because anthropicToOpenAIChat copies only system, messages,
    // max_tokens and temperature from the request.
    chat["stream"] = true;
    shaping::EnsureStreamUsage(chat);
  }
  if (co_await refuseUnusableProvider(ex, *res)) co_return;
  // The translated body names model.ID; this swaps in the upstream model's own ID before sending.
  auto rewritten = shaping::RewriteModelInBody(std::move(chat), model.UpstreamModelID);
  if (!rewritten) {
    co_await writeJSONError(ex, 400, "invalid request body");
    co_return;
  }
  UpstreamCall call{*res->provider, "/chat/completions", std::move(*rewritten), meta.requestID};
  Endpoint ep;
  ep.anthropic = true;
  ep.stream = stream;
  co_await forwardUpstream(ex, res, meta, std::move(call), std::move(ep));
}


}  // namespace zanto::server
