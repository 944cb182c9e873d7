// Translation between Anthropic Messages and OpenAI chat completions: the
// request, the whole answer, and the event stream. Pure functions of their
// input, apart from the stream's state.

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "server/anthropic.hpp"
#include "server/relay.hpp"

namespace zanto::server {

namespace bj = boost::json;

namespace {

// feed reports failure once the unconsumed remainder of the stream exceeds 2 MiB (2,097,152 bytes)
// without a line feed.
constexpr size_t kMaxSSELine = 2 * 1024 * 1024;

// Any JSON number becomes an int64; null pointers and non-numbers give 0. A uint64 above the int64
// maximum clamps to it. A double is truncated, so 3.9 gives 3. NaN or infinity gives 0, and 1e19
// clamps to the maximum. The 9.2e18 bounds sit just inside ±2^63 (about 9.223e18), so the cast
// cannot overflow.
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

// One server-sent event: an "event:" line, a "data:" line and the blank line that ends the event.
std::string sseEvent(std::string_view name, const std::string& payload) {
  std::string out = "event: ";
  out.append(name).append("\ndata: ").append(payload).append("\n\n");
  return out;
}

}  // namespace

// Blocks are not checked for their type; any object with a string "text" counts. The pieces are
// joined with no separator, so [{"text":"a"},{"type":"image"},{"text":"b"}] gives "ab".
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

// Only model, messages, max_tokens and temperature are set, so every other request member is
// dropped.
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
        // A separator goes in only before a block that is actually appended, since first flips
        // after the append. Blocks ["A", non-object, "B"] give "A\nB".
        if (!first) system.push_back('\n');
        system.append(t->as_string());
        first = false;
      }
    }
  }
  // An empty or missing system prompt adds no system message.
  if (!system.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", system}});
  if (auto* ms = member(req, "messages"); ms && ms->is_array()) {
    for (const auto& el : ms->as_array()) {
      if (!el.is_object()) continue;
      const auto& o = el.as_object();
      auto* role = member(o, "role");
      auto* content = member(o, "content");
      // The role is copied unchecked, and a missing role becomes "". Missing content becomes ""
      // too.
      messages.push_back(bj::object{
          {"role", role && role->is_string() ? std::string(role->as_string()) : std::string()},
          {"content", content ? flattenAnthropicContent(*content) : std::string()}});
    }
  }
  chat["messages"] = std::move(messages);
  // Copied as they are, whatever their JSON type, null included.
  if (auto* v = member(req, "max_tokens")) chat["max_tokens"] = *v;
  if (auto* v = member(req, "temperature")) chat["temperature"] = *v;
  return chat;
}

Result<std::string> openAIChatToAnthropicMessage(std::string_view body, const std::string& modelID) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  // A parse error is passed on unchanged; valid JSON that is not an object gets its own error.
  if (!parsed->is_object()) return fail("json: cannot unmarshal into an object");
  const auto& o = parsed->as_object();
  std::string id = "msg_zanto";
  if (auto* v = member(o, "id"); v && v->is_string() && !v->as_string().empty())
    id = std::string(v->as_string());
  std::string text;
  // Only the string content of the first choice's message is used. Other choices and non-string
  // content leave the text empty.
  if (auto* ch = member(o, "choices"); ch && ch->is_array() && !ch->as_array().empty()) {
    const auto& c0 = ch->as_array()[0];
    if (c0.is_object()) {
      if (auto* msg = member(c0.as_object(), "message"); msg && msg->is_object()) {
        if (auto* ct = member(msg->as_object(), "content"); ct && ct->is_string())
          text = std::string(ct->as_string());
      }
    }
  }
  // Token counts stay 0 when usage or either count is missing.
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
  // The stop reason is always end_turn, whatever the upstream finish reason was.
  w.key("stop_reason").string("end_turn");
  w.key("stop_sequence").null();
  w.key("type").string("message");
  w.key("usage").beginObject().key("input_tokens").int64(in).key("output_tokens").int64(out);
  w.endObject().endObject();
  return w.take();
}

namespace {

// The OpenAI chat stream, line by line, as Anthropic Messages events: one
// text block, its deltas, and the closing events with the output tokens.
class AnthropicStream : public StreamTransform {
 public:
  AnthropicStream(std::string requestID, std::string modelID)
      : requestID_(std::move(requestID)), modelID_(std::move(modelID)) {}

  // Both opening events go out in one string: message_start with zero usage and the ID "msg_" plus
  // the request ID, then the start of text block 0.
  std::string begin() override {
    json::Writer w;
    w.beginObject().key("message").beginObject();
    w.key("content").beginArray().endArray();
    w.key("id").string("msg_" + requestID_);
    w.key("model").string(modelID_);
    w.key("role").string("assistant");
    w.key("stop_reason").null();
    w.key("stop_sequence").null();
    w.key("type").string("message");
    w.key("usage").beginObject().key("input_tokens").int64(0).key("output_tokens").int64(0).endObject();
    w.endObject().key("type").string("message_start").endObject();
    std::string out = sseEvent("message_start", w.take());
    out += sseEvent("content_block_start",
                    R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");
    return out;
  }

  // The input piece is emptied and reused as the output buffer. Complete lines are handled in
  // order, and the incomplete tail stays in pending_. For "data: {a}\ndata: {b", only {a} is
  // handled now. Handling stops at [DONE], leaving any later text unread.
  bool feed(std::string& piece) override {
    pending_.append(piece);
    piece.clear();
    size_t start = 0;
    while (!done_) {
      size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending_.data() + start, nl - start);
      // Lines ending in CRLF lose the carriage return, so "[DONE]\r" is still recognised.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(line, piece);
      start = nl + 1;
    }
    pending_.erase(0, start);
    // False once the kept remainder grows past kMaxSSELine.
    return pending_.size() <= kMaxSSELine;
  }

  bool finished() const override { return done_; }

  // The closing events are written even if [DONE] never came. The output token count is 0 when no
  // chunk carried usage.
  std::string end() override {
    std::string out;
    // The last line of a body that ends without a line feed.
    if (!done_ && !pending_.empty()) {
      std::string_view line(pending_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(line, out);
    }
    out += sseEvent("content_block_stop", R"({"index":0,"type":"content_block_stop"})");
    json::Writer w;
    w.beginObject().key("delta").beginObject().key("stop_reason").string("end_turn");
    w.key("stop_sequence").null().endObject();
    w.key("type").string("message_delta");
    w.key("usage").beginObject().key("output_tokens").int64(outputTokens_).endObject().endObject();
    out += sseEvent("message_delta", w.take());
    out += sseEvent("message_stop", R"({"type":"message_stop"})");
    return out;
  }

  // A cut stream ends with an error event, never with the events of a
  // complete message, so the client does not take a partial answer as whole.
  std::string cut(std::string_view why) override {
    json::Writer w;
    w.beginObject().key("error").beginObject();
    w.key("message").string(std::string(why)).key("type").string("api_error").endObject();
    w.key("type").string("error").endObject();
    return sseEvent("error", w.take());
  }

 private:
  void handleLine(std::string_view line, std::string& out) {
    // Only lines starting with "data: ", space included, are read. Event lines, comments and
    // "data:" with no space are ignored.
    if (!hasPrefix(line, "data: ")) return;
    auto payload = trimSpace(line.substr(6));
    if (payload == "[DONE]") {
      done_ = true;
      return;
    }
    auto v = json::parse(payload);
    // Payloads that are not JSON objects are skipped without error.
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    if (auto* u = member(o, "usage"); u && u->is_object())
      outputTokens_ = toInt(member(u->as_object(), "completion_tokens"));
    auto* ch = member(o, "choices");
    if (!ch || !ch->is_array() || ch->as_array().empty()) return;
    const auto& c0 = ch->as_array()[0];
    if (!c0.is_object()) return;
    auto* d = member(c0.as_object(), "delta");
    if (!d || !d->is_object()) return;
    auto* t = member(d->as_object(), "content");
    // Chunks with empty or missing content, such as a role-only first chunk, produce no delta
    // event.
    if (!t || !t->is_string() || t->as_string().empty()) return;
    json::Writer w;
    w.beginObject();
    w.key("delta").beginObject().key("text").string(t->as_string()).key("type").string("text_delta").endObject();
    w.key("index").int64(0).key("type").string("content_block_delta").endObject();
    out += sseEvent("content_block_delta", w.take());
  }

  std::string requestID_, modelID_;
  // The bytes after the last line feed seen, kept until the rest of the line arrives.
  std::string pending_;  // an incomplete line
  int64_t outputTokens_ = 0;
  // Set by the [DONE] line; after it, no further lines are handled.
  bool done_ = false;
};

}  // namespace

// Each call returns a new transform with its own buffer and state, so one serves a single stream.
std::unique_ptr<StreamTransform> anthropicStreamTransform(std::string requestID, std::string modelID) {
  return std::make_unique<AnthropicStream>(std::move(requestID), std::move(modelID));
}

}  // namespace zanto::server
