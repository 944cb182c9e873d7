// The Anthropic Messages endpoints: requests translated into OpenAI chat
// completions, sent through the same pipeline, and the answers translated
// back into one message object or an Anthropic event stream; and the
// input-token estimate.

#include <boost/json.hpp>

#include "dialects/anthropic.hpp"
#include "dialects/respond.hpp"
#include "json/json.hpp"
#include "server/proxy_internal.hpp"

namespace zanto::server {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<void> Server::handleAnthropicMessages(http::Exchange& ex) const {
  auto in = co_await readProxyRequest(ex);
  if (!in) co_return;
  RequestMeta& meta = in->meta;
  std::optional<bj::object> req = std::move(in->body);
  auto res = co_await resolveRequest(ex, in->model, meta, nullptr);
  if (res->outcome != Resolved::Outcome::Ok) co_return;
  const store::Model& model = res->model;
  bj::object chat = dialects::anthropicToOpenAIChat(*req, model.ID);
  auto* streamFlag = req->if_contains("stream");
  bool stream = streamFlag && streamFlag->is_bool() && streamFlag->as_bool();
  if (co_await refuseUnusableProvider(ex, *res)) co_return;
  Endpoint ep;
  ep.stream = stream;
  auto stops = dialects::anthropicStopSequences(*req);
  int64_t estimate = stream ? dialects::estimateAnthropicInputTokens(*req) : 0;
  req.reset();  // bodies reach 32 MiB: the tree goes before the upstream call
  auto call = co_await chatCompletionsCall(ex, std::move(chat), stream, *res, meta.requestID);
  if (!call) co_return;
  ep.translate = [modelID = model.ID, stops](std::string_view body) {
    return dialects::openAIChatToAnthropicMessage(body, modelID, stops);
  };
  ep.streamTransform = [requestID = meta.requestID, modelID = model.ID, estimate, stops] {
    return dialects::anthropicStreamTransform(requestID, modelID, estimate, stops);
  };
  ep.translateError = [](unsigned status, std::string_view body) {
    return dialects::anthropicErrorFromUpstream(status, body);
  };
  co_await forwardUpstream(ex, res, meta, std::move(*call), std::move(ep));
}

asio::awaitable<void> Server::handleAnthropicCountTokens(http::Exchange& ex) const {
  if (ex.context().consumerID.empty()) {
    co_await writeJSONError(ex, 401, "unauthorized");
    co_return;
  }
  std::optional<bj::object> req = co_await readBodyObject(ex);
  if (!req) co_return;
  if (modelOf(*req).empty()) {
    co_await writeJSONError(ex, 400, "model is required");
    co_return;
  }
  json::Writer w;
  w.beginObject()
      .key("input_tokens")
      .int64(dialects::estimateAnthropicInputTokens(*req))
      .endObject();
  co_await writeJSONText(ex, 200, w.take());
}

}  // namespace zanto::server
