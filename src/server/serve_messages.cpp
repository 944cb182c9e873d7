// The Anthropic Messages endpoints. For a provider that speaks the Messages
// API the client's bytes pass through with only the model replaced; for the
// others requests are translated into OpenAI chat completions, sent through
// the same pipeline, and the answers translated back into one message object
// or an Anthropic event stream. count_tokens asks a Messages provider, or
// estimates.

#include <boost/json.hpp>

#include "common/strings.hpp"
#include "dialects/anthropic.hpp"
#include "dialects/respond.hpp"
#include "json/json.hpp"
#include "server/proxy_internal.hpp"

namespace zanto::server {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The client's headers that belong to the request itself: every
// anthropic-beta and anthropic-version value, in order, as sent (betas pair
// with body fields, so none is dropped or checked against a list).
upstream::Headers messagesHeaders(const http::Exchange& ex) {
  upstream::Headers out;
  for (const auto& f : ex.request()) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (equalFoldASCII(name, "anthropic-beta") || equalFoldASCII(name, "anthropic-version"))
      out.push_back({std::string(name), std::string(f.value().data(), f.value().size())});
  }
  return out;
}

bool streamRequested(const bj::object& req) {
  auto* flag = req.if_contains("stream");
  return flag && flag->is_bool() && flag->as_bool();
}

}  // namespace

asio::awaitable<void> Server::passMessagesThrough(
    http::Exchange& ex, std::shared_ptr<Resolved> res, RequestMeta meta, std::string path,
    bool stream, bool countOnly, const std::vector<shaping::TopLevelMember>* scanned) const {
  if (co_await refuseUnusableProvider(ex, *res)) co_return;
  // The top level read once: a caller that scanned it already hands it in.
  const std::string& bytes = ex.body();
  const std::string& id = res->model.UpstreamModelID;
  auto body = scanned ? shaping::SpliceTopLevelString(bytes, *scanned, "model", id)
                      : shaping::SpliceTopLevelString(bytes, "model", id);
  if (!body) {
    co_await writeJSONError(ex, 400, "invalid request body");
    co_return;
  }
  // Claude Code's "?beta=true" and the like go along.
  if (!ex.rawQuery().empty()) path += "?" + ex.rawQuery();
  UpstreamCall call{targetOf(*res->provider), std::move(path), std::move(*body), meta.requestID,
                    messagesHeaders(ex)};
  Endpoint ep;
  ep.stream = stream;
  ep.passThrough = true;
  ep.recordsUsage = !countOnly;
  co_await forwardUpstream(ex, std::move(res), std::move(meta), std::move(call), std::move(ep));
}

asio::awaitable<bool> Server::passThroughIfMessagesProvider(http::Exchange& ex) const {
  // Whatever this cannot read goes the common way, which answers it.
  if (ex.context().consumerID.empty() || ex.bodyTooLarge()) co_return false;
  auto members = shaping::ScanTopLevel(ex.body());
  if (!members) co_return false;
  std::optional<std::string> model;
  bool stream = false;
  for (const auto& m : *members) {  // the last of a repeated member counts, as in a parse
    if (m.is("model")) model = m.text();
    if (m.is("stream")) stream = m.value == "true";
  }
  if (!model || model->empty()) co_return false;
  auto snapshot = snapshotOf(ex);
  auto found = snapshot->resolveModel(*model);
  const store::Provider* p =
      found && found->Enabled ? snapshot->provider(found->ProviderID) : nullptr;
  if (!p || !upstream::speaksMessages(targetOf(*p))) co_return false;
  RequestMeta meta = requestMetaOf(ex);
  auto res = co_await resolveRequest(ex, *model, meta, nullptr);
  if (res->outcome == Resolved::Outcome::Ok)
    co_await passMessagesThrough(ex, std::move(res), std::move(meta), "/v1/messages", stream, false,
                                 &*members);
  co_return true;
}

asio::awaitable<void> Server::handleAnthropicMessages(http::Exchange& ex) const {
  // A model on a Messages provider takes the bytes as they came: only the
  // top level is read, never the whole tree.
  if (co_await passThroughIfMessagesProvider(ex)) co_return;
  auto in = co_await readProxyRequest(ex);
  if (!in) co_return;
  RequestMeta& meta = in->meta;
  std::optional<bj::object> req = std::move(in->body);
  auto res = co_await resolveRequest(ex, in->model, meta, nullptr);
  if (res->outcome != Resolved::Outcome::Ok) co_return;
  bool stream = streamRequested(*req);
  // A body the quick read refused (its top level is not an object of
  // members) that still parsed, on a Messages provider: passed on as well.
  if (res->provider && upstream::speaksMessages(targetOf(*res->provider))) {
    req.reset();
    co_await passMessagesThrough(ex, std::move(res), std::move(meta), "/v1/messages", stream,
                                 false);
    co_return;
  }
  const store::Model& model = res->model;
  bj::object chat = dialects::anthropicToOpenAIChat(*req, model.ID);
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
  const std::string name = modelOf(*req);
  if (name.empty()) {
    co_await writeJSONError(ex, 400, "model is required");
    co_return;
  }
  // A Messages provider counts exactly; any other model gets the estimate.
  auto snapshot = snapshotOf(ex);
  auto m = snapshot->resolveModel(name);
  const store::Provider* p = m && m->Enabled ? snapshot->provider(m->ProviderID) : nullptr;
  if (p && upstream::speaksMessages(targetOf(*p))) {
    RequestMeta meta = requestMetaOf(ex);
    auto res = co_await resolveRequest(ex, name, meta, nullptr, false);
    if (res->outcome != Resolved::Outcome::Ok) co_return;
    co_await passMessagesThrough(ex, std::move(res), std::move(meta), "/v1/messages/count_tokens",
                                 false, true);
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
