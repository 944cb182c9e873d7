// The Anthropic Messages endpoint: requests translated into OpenAI chat
// completions, sent through the same pipeline, and the answers translated
// back into one message object or an Anthropic event stream.

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "server/anthropic.hpp"
#include "server/on_store.hpp"
#include "server/proxy_internal.hpp"
#include "server/respond.hpp"

namespace zanto::server {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr size_t kMaxSSELine = 2 * 1024 * 1024;

int64_t toInt(const bj::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    auto u = v->as_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->as_double());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

const bj::value* member(const bj::object& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->value();
}

std::string sseEvent(std::string_view name, const std::string& payload) {
  std::string out = "event: ";
  out.append(name).append("\ndata: ").append(payload).append("\n\n");
  return out;
}

}  // namespace

std::string flattenAnthropicContent(const bj::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  std::string out;
  if (v.is_array()) {
    for (const auto& el : v.as_array()) {
      if (!el.is_object()) continue;
      auto* t = member(el.as_object(), "text");
      if (t && t->is_string()) out.append(t->as_string());
    }
  }
  return out;
}

bj::object anthropicToOpenAIChat(const bj::object& req, const std::string& modelID) {
  bj::object chat;
  chat["model"] = modelID;
  bj::array messages;
  std::string system;
  if (auto* s = member(req, "system")) {
    if (s->is_string()) {
      system = std::string(s->as_string());
    } else if (s->is_array()) {
      bool first = true;
      for (const auto& el : s->as_array()) {
        if (!el.is_object()) continue;
        auto* t = member(el.as_object(), "text");
        if (!t || !t->is_string()) continue;
        if (!first) system.push_back('\n');
        system.append(t->as_string());
        first = false;
      }
    }
  }
  if (!system.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", system}});
  if (auto* ms = member(req, "messages"); ms && ms->is_array()) {
    for (const auto& el : ms->as_array()) {
      if (!el.is_object()) continue;
      const auto& o = el.as_object();
      auto* role = member(o, "role");
      auto* content = member(o, "content");
      messages.push_back(bj::object{
          {"role", role && role->is_string() ? std::string(role->as_string()) : std::string()},
          {"content", content ? flattenAnthropicContent(*content) : std::string()}});
    }
  }
  chat["messages"] = std::move(messages);
  if (auto* v = member(req, "max_tokens")) chat["max_tokens"] = *v;
  if (auto* v = member(req, "temperature")) chat["temperature"] = *v;
  return chat;
}

Result<std::string> openAIChatToAnthropicMessage(std::string_view body, const std::string& modelID) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into an object");
  const auto& o = parsed->as_object();
  std::string id = "msg_zanto";
  if (auto* v = member(o, "id"); v && v->is_string() && !v->as_string().empty())
    id = std::string(v->as_string());
  std::string text;
  if (auto* ch = member(o, "choices"); ch && ch->is_array() && !ch->as_array().empty()) {
    const auto& c0 = ch->as_array()[0];
    if (c0.is_object()) {
      if (auto* msg = member(c0.as_object(), "message"); msg && msg->is_object()) {
        if (auto* ct = member(msg->as_object(), "content"); ct && ct->is_string())
          text = std::string(ct->as_string());
      }
    }
  }
  int64_t in = 0, out = 0;
  if (auto* u = member(o, "usage"); u && u->is_object()) {
    in = toInt(member(u->as_object(), "prompt_tokens"));
    out = toInt(member(u->as_object(), "completion_tokens"));
  }
  json::Writer w;
  w.beginObject();
  w.key("content").beginArray().beginObject().key("text").string(text).key("type").string("text");
  w.endObject().endArray();
  w.key("id").string(id);
  w.key("model").string(modelID);
  w.key("role").string("assistant");
  w.key("stop_reason").string("end_turn");
  w.key("stop_sequence").null();
  w.key("type").string("message");
  w.key("usage").beginObject().key("input_tokens").int64(in).key("output_tokens").int64(out);
  w.endObject().endObject();
  return w.take();
}

asio::awaitable<void> Server::handleAnthropicMessages(http::Exchange& ex) const {
  RequestMeta meta;
  meta.start = now();
  meta.requestID = requestID(ex);
  meta.consumerID = ex.consumerID;
  if (meta.consumerID.empty()) {
    co_await writeJSONError(ex, 401, "unauthorized");
    co_return;
  }
  std::optional<bj::object> req;
  if (!ex.bodyTooLarge()) {
    auto v = json::parse(ex.body());
    if (v && v->is_null()) req.emplace();
    if (v && v->is_object()) req = std::move(v->as_object());
  }
  if (!req) {
    co_await writeJSONError(ex, 400, "invalid json body");
    co_return;
  }
  std::string modelName;
  if (auto* m = member(*req, "model"); m && m->is_string()) modelName = std::string(m->as_string());
  if (modelName.empty()) {
    co_await writeJSONError(ex, 400, "model is required");
    co_return;
  }
  auto res = co_await resolveRequest(ex, modelName, meta, nullptr);
  if (res->outcome != Resolved::Outcome::Ok) co_return;
  const store::Model& model = res->model;
  bj::object chat = anthropicToOpenAIChat(*req, model.ID);
  auto* streamFlag = member(*req, "stream");
  bool stream = streamFlag && streamFlag->is_bool() && streamFlag->as_bool();
  if (stream) {
    chat["stream"] = true;
    shaping::EnsureStreamUsage(chat);
  }
  if (co_await refuseUnusableProvider(ex, *res)) co_return;
  auto rewritten = shaping::RewriteModelInBody(std::move(chat), model.UpstreamModelID);
  if (!rewritten) {
    co_await writeJSONError(ex, 400, "invalid request body");
    co_return;
  }
  UpstreamCall call{*res->provider, "/chat/completions", std::move(*rewritten), meta.requestID};
  if (stream) {
    co_await anthropicStreamFailover(ex, res, meta, std::move(call));
    co_return;
  }
  const auto& creds = *res->creds;
  for (int i = 0; i < res->attempts; ++i) {
    const auto& c = creds[i];
    auto fail = [&](std::string why) {
      accounting_->recordCredentialFailure(stamped(meta), c.ID, model, std::move(why));
    };
    auto apiKey = attemptKey(*res, i, meta);
    if (!apiKey) continue;
    auto answer = co_await proxy_->Forward(call.provider, std::move(*apiKey), call.path, call.body,
                                           call.requestID);
    if (!answer) {
      fail(answer.error().message);
      continue;
    }
    int status = answer->status;
    if (upstream::RetryableStatus(status) && i < res->attempts - 1) {
      fail(upstreamStatusText(status));
      continue;
    }
    if (status >= 200 && status <= 299) {
      auto msg = openAIChatToAnthropicMessage(answer->body, model.ID);
      if (!msg) {
        co_await writeJSONError(ex, 502, "failed to translate upstream response");
        co_return;
      }
      ex.setHeader("Content-Type", "application/json");
      co_await ex.send(200, std::move(*msg));
      accounting_->commitSuccess(stamped(meta), c.ID, false, false, model,
                                 shaping::ParseUsageFromResponse(answer->body), "", "", true);
      co_return;
    }
    ex.setHeader("Content-Type", "application/json");
    co_await ex.send(static_cast<unsigned>(status), std::move(answer->body));
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, c.ID, upstreamStatusText(status));
    co_return;
  }
  co_await writeJSONError(ex, 502, "upstream request failed");
}

asio::awaitable<void> Server::anthropicStreamFailover(http::Exchange& ex,
                                                      std::shared_ptr<Resolved> res,
                                                      RequestMeta meta, UpstreamCall call) const {
  const store::Model model = res->model;
  const auto& creds = *res->creds;
  for (int i = 0; i < res->attempts; ++i) {
    const auto& c = creds[i];
    auto fail = [&](std::string why) {
      accounting_->recordCredentialFailure(stamped(meta), c.ID, model, std::move(why));
    };
    auto apiKey = attemptKey(*res, i, meta);
    if (!apiKey) continue;
    auto sr = co_await proxy_->Stream(call.provider, std::move(*apiKey), call.path, call.body,
                                      call.requestID);
    if (!sr) {
      fail(sr.error().message);
      continue;
    }
    std::unique_ptr<upstream::StreamBody> body = std::move(*sr);
    int status = body->status;
    if (status >= 400) {
      std::string text = co_await readLimited(*body, kErrorBodyLimit);
      body.reset();
      if (upstream::RetryableStatus(status) && i < res->attempts - 1) {
        fail(upstreamStatusText(status));
        continue;
      }
      ex.setHeader("Content-Type", "application/json");
      co_await ex.send(static_cast<unsigned>(status), std::move(text));
      accounting_->auditError(stamped(meta), model.ID, model.ProviderID, c.ID, upstreamStatusText(status));
      co_return;
    }
    std::string credentialID = c.ID;
    co_await pipeOpenAIStreamAsAnthropic(ex, std::move(body), meta, credentialID, model);
    co_return;
  }
  co_await writeJSONError(ex, 502, "upstream request failed");
}

asio::awaitable<void> Server::pipeOpenAIStreamAsAnthropic(http::Exchange& ex,
                                                          std::unique_ptr<upstream::StreamBody> body,
                                                          RequestMeta meta, std::string credentialID,
                                                          store::Model model) const {
  ex.setHeader("Content-Type", "text/event-stream");
  ex.setHeader("Cache-Control", "no-cache");
  ex.setHeader("Connection", "keep-alive");
  bool clientOK = co_await ex.beginStream(200);
  auto send = [&](std::string_view name, const std::string& payload) -> asio::awaitable<void> {
    // Write errors are ignored: the upstream is still read to the end for the usage.
    if (!clientOK) co_return;
    std::string ev = sseEvent(name, payload);
    clientOK = co_await ex.writeChunk(ev);
  };
  {
    json::Writer w;
    w.beginObject().key("message").beginObject();
    w.key("content").beginArray().endArray();
    w.key("id").string("msg_" + meta.requestID);
    w.key("model").string(model.ID);
    w.key("role").string("assistant");
    w.key("stop_reason").null();
    w.key("stop_sequence").null();
    w.key("type").string("message");
    w.key("usage").beginObject().key("input_tokens").int64(0).key("output_tokens").int64(0).endObject();
    w.endObject().key("type").string("message_start").endObject();
    std::string payload = w.take();
    co_await send("message_start", payload);
  }
  {
    std::string payload =
        R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})";
    co_await send("content_block_start", payload);
  }
  shaping::SSEUsageScanner usage;
  std::string pending;  // an incomplete line
  int64_t outputTokens = 0;
  bool done = false;
  auto handleLine = [&](std::string_view line) -> std::optional<std::string> {
    usage.feed(line);
    usage.feed("\n");
    if (!hasPrefix(line, "data: ")) return std::nullopt;
    auto payload = trimSpace(line.substr(6));
    if (payload == "[DONE]") {
      done = true;
      return std::nullopt;
    }
    auto v = json::parse(payload);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    if (auto* u = member(o, "usage"); u && u->is_object())
      outputTokens = toInt(member(u->as_object(), "completion_tokens"));
    if (auto* ch = member(o, "choices"); ch && ch->is_array() && !ch->as_array().empty()) {
      const auto& c0 = ch->as_array()[0];
      if (c0.is_object()) {
        if (auto* d = member(c0.as_object(), "delta"); d && d->is_object()) {
          if (auto* t = member(d->as_object(), "content");
              t && t->is_string() && !t->as_string().empty()) {
            json::Writer w;
            w.beginObject();
            w.key("delta").beginObject().key("text").string(t->as_string()).key("type").string("text_delta").endObject();
            w.key("index").int64(0).key("type").string("content_block_delta").endObject();
            return w.take();
          }
        }
      }
    }
    return std::nullopt;
  };
  while (!done) {
    auto piece = co_await body->Read();
    if (!piece || piece->empty()) break;  // end of the body or a read error
    pending.append(*piece);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto delta = handleLine(line);
      start = nl + 1;
      if (delta) co_await send("content_block_delta", *delta);
      if (done) break;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxSSELine) break;  // a line over the limit ends the reading
  }
  if (!done && !pending.empty() && pending.size() <= kMaxSSELine) {
    // The last line of a body that ends without a line feed.
    std::string_view line(pending);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto delta = handleLine(line);
    if (delta) co_await send("content_block_delta", *delta);
  }
  body.reset();
  // Accounted before the closing events: a cancelled request (shutdown) ends
  // at its next wait.
  accounting_->commitSuccess(stamped(meta), credentialID, true, false, model, usage.finish(), "", "", true);
  co_await send("content_block_stop", R"({"index":0,"type":"content_block_stop"})");
  {
    json::Writer w;
    w.beginObject().key("delta").beginObject().key("stop_reason").string("end_turn");
    w.key("stop_sequence").null().endObject();
    w.key("type").string("message_delta");
    w.key("usage").beginObject().key("output_tokens").int64(outputTokens).endObject().endObject();
    std::string payload = w.take();
    co_await send("message_delta", payload);
  }
  co_await send("message_stop", R"({"type":"message_stop"})");
  co_await ex.endStream();
}

}  // namespace zanto::server
