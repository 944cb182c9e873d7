// The OpenAI chat stream, line by line, as Anthropic Messages events: text
// and tool_use blocks with their own indexes, each tool call's argument
// fragments relayed as they arrive, then the stop reason and the usage.

#include <boost/json.hpp>

#include <map>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "dialects/anthropic.hpp"
#include "dialects/anthropic_internal.hpp"
#include "dialects/stream_transform.hpp"
#include "dialects/translate_common.hpp"

namespace zanto::dialects {

namespace bj = boost::json;

namespace {

// Keeps at most one content block open at a time. Text deltas go into the open text block or open
// a new one, and each new upstream tool call closes whatever is open and starts a tool_use block.
// tools_ remembers which block each upstream tool call index went to, so later argument fragments
// for that call go to its block even after another block has been opened.
class AnthropicStream : public ChatChunkTransform {
 public:
  AnthropicStream(std::string requestID, std::string modelID, int64_t inputEstimate,
                  std::vector<std::string> stopSequences)
      : ChatChunkTransform("data: "),
        requestID_(std::move(requestID)),
        modelID_(std::move(modelID)),
        inputEstimate_(inputEstimate),
        stopSequences_(std::move(stopSequences)) {}

  // The message_start event: empty content, null stop fields, and usage that carries the
  // constructor's input estimate with zero output tokens.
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
    // An estimate: the upstream tells the real count only at the end.
    w.key("usage").beginObject().key("input_tokens").int64(inputEstimate_).key("output_tokens").int64(0).endObject();
    w.endObject().key("type").string("message_start").endObject();
    return sseEvent("message_start", w.str());
  }

  // finishLines runs first so that any events it adds come before the closing block stop,
  // message_delta and message_stop.
  std::string end() override {
    std::string out;
    finishLines(out);
    // A reply with no content at all still has its (empty) text block.
    if (nextIndex_ == 0) openText(out);
    closeOpen(out);
    // finish_ and matched_ hold the last non-empty finish_reason and its stop sequence; if none
    // arrived, the reason maps to end_turn.
    std::string stop = anthropicStopReason(finish_, matched_, stopSequences_);
    json::Writer w;
    w.beginObject().key("delta").beginObject().key("stop_reason").string(stop);
    w.key("stop_sequence");
    // stop_sequence is filled only for the stop_sequence reason, which anthropicStopReason gives
    // only when matched_ is one of the request's own sequences.
    if (stop == "stop_sequence") {
      w.string(matched_);
    } else {
      w.null();
    }
    w.endObject();
    w.key("type").string("message_delta");
    w.key("usage");
    // Without an upstream usage chunk the start's estimate stands.
    writeAnthropicUsage(w, usage_, sawUsage_);
    w.endObject();
    out += sseEvent("message_delta", w.str());
    out += sseEvent("message_stop", R"({"type":"message_stop"})");
    return out;
  }

  // A cut stream ends with an error event, never with the events of a
  // complete message, so the client does not take a partial answer as whole.
  std::string cut(std::string_view why) override {
    // The caller's reason is passed through as the message, always typed api_error.
    json::Writer w;
    w.beginObject().key("error").beginObject();
    w.key("message").string(std::string(why)).key("type").string("api_error").endObject();
    w.key("type").string("error").endObject();
    return sseEvent("error", w.str());
  }

 private:
  enum class Block { None, Text, Tool };

  // Emits content_block_stop for the open block, if any; with nothing open it does nothing, which
  // openText and openTool rely on when they call it first.
  void closeOpen(std::string& out) {
    if (open_ == Block::None) return;
    json::Writer w;
    w.beginObject().key("index").int64(openIndex_).key("type").string("content_block_stop").endObject();
    out += sseEvent("content_block_stop", w.str());
    open_ = Block::None;
  }

  // Each opening takes the next index, so indexes are unique and in order even when text and tools
  // interleave: text, tool, text gives blocks 0, 1, 2.
  void openText(std::string& out) {
    closeOpen(out);
    openIndex_ = nextIndex_++;
    open_ = Block::Text;
    json::Writer w;
    w.beginObject().key("content_block").beginObject().key("text").string("").key("type").string("text").endObject();
    w.key("index").int64(openIndex_).key("type").string("content_block_start").endObject();
    out += sseEvent("content_block_start", w.str());
  }

  void openTool(std::string& out, std::string_view id, std::string_view name) {
    closeOpen(out);
    openIndex_ = nextIndex_++;
    open_ = Block::Tool;
    std::string callID(id);
    // A call without an id gets one built from the request id and the block index, e.g. request r1
    // at block 2 gives toolu_r1_2.
    if (callID.empty()) callID = "toolu_" + requestID_ + "_" + std::to_string(openIndex_);
    json::Writer w;
    w.beginObject().key("content_block").beginObject();
    w.key("id").string(callID).key("input").beginObject().endObject();
    w.key("name").string(name).key("type").string("tool_use").endObject();
    w.key("index").int64(openIndex_).key("type").string("content_block_start").endObject();
    out += sseEvent("content_block_start", w.str());
  }

  // One content_block_delta event; kind and field pair up as text_delta with text, or
  // input_json_delta with partial_json.
  void delta(std::string& out, int64_t index, std::string_view kind, std::string_view field,
             std::string_view text) {
    json::Writer w;
    w.beginObject();
    w.key("delta").beginObject().key(field).string(text).key("type").string(kind).endObject();
    w.key("index").int64(index).key("type").string("content_block_delta").endObject();
    out += sseEvent("content_block_delta", w.str());
  }

  void toolCall(const bj::object& tc, size_t position, std::string& out) {
    // The upstream index ties a call's fragments together across chunks; without it, the call's
    // position within this chunk's array is used.
    int64_t upstreamIndex = member(tc, "index") ? toInt(member(tc, "index")) : static_cast<int64_t>(position);
    std::string_view name, args;
    if (auto* fn = member(tc, "function"); fn && fn->is_object()) {
      name = textOf(member(fn->as_object(), "name"));
      args = textOf(member(fn->as_object(), "arguments"));
    }
    // Only the first fragment for an upstream index opens a block, using that fragment's id and
    // name; later fragments only add arguments, and any id or name they carry is ignored.
    auto it = tools_.find(upstreamIndex);
    if (it == tools_.end()) {
      openTool(out, textOf(member(tc, "id")), name);
      it = tools_.emplace(upstreamIndex, openIndex_).first;
    }
    // Argument text is relayed as raw partial JSON to the block recorded for the call, which need
    // not be the block now open.
    if (!args.empty()) delta(out, it->second, "input_json_delta", "partial_json", args);
  }

  void chunk(const bj::object& o, std::string& out) override {
    // Usage can arrive in a chunk that has no choices, so it is read before the choice checks can
    // return.
    if (auto* u = member(o, "usage"); u && u->is_object()) {
      usage_ = readAnthropicUsage(u->as_object());
      sawUsage_ = true;
    }
    auto* ch = member(o, "choices");
    if (!ch || !ch->is_array() || ch->as_array().empty()) return;
    const auto& c0 = ch->as_array()[0];
    if (!c0.is_object()) return;
    const auto& choice = c0.as_object();
    // Only the first choice is translated; each non-empty finish reason replaces the one before,
    // together with the stop sequence it reports.
    if (std::string_view f = textOf(member(choice, "finish_reason")); !f.empty()) {
      finish_ = std::string(f);
      matched_ = std::string(matchedStop(choice));
    }
    auto* d = member(choice, "delta");
    if (!d || !d->is_object()) return;
    std::string_view text = textOf(member(d->as_object(), "content"));
    if (!text.empty()) {
      // Text that follows a tool block opens a fresh text block instead of reopening an earlier
      // one.
      if (open_ != Block::Text) openText(out);
      delta(out, openIndex_, "text_delta", "text", text);
    }
    if (auto* tcs = member(d->as_object(), "tool_calls"); tcs && tcs->is_array()) {
      size_t position = 0;
      for (const auto& tc : tcs->as_array()) {
        if (tc.is_object()) toolCall(tc.as_object(), position, out);
        ++position;
      }
    }
  }

  std::string requestID_, modelID_;
  int64_t inputEstimate_;
  std::vector<std::string> stopSequences_;
  // open_ and openIndex_ describe the block now open; nextIndex_ is the index the next block will
  // take, so zero at end() means no block was ever opened.
  Block open_ = Block::None;
  int64_t openIndex_ = 0;
  int64_t nextIndex_ = 0;
  // An entry is added only when a tool block opens and is never removed, so one upstream index
  // maps to one block for the whole stream.
  std::map<int64_t, int64_t> tools_;  // upstream tool call index -> block index
  std::string finish_, matched_;
  AnthropicUsage usage_;
  // Tells end() whether usage_ came from the upstream; when it did not, input_tokens is left out
  // and output_tokens is written as zero.
  bool sawUsage_ = false;
};

}  // namespace

// Each call builds a fresh translator with its own block and usage state, so every response needs
// its own.
std::unique_ptr<StreamTransform> anthropicStreamTransform(std::string requestID, std::string modelID,
                                                          int64_t inputEstimate,
                                                          std::vector<std::string> stopSequences) {
  return std::make_unique<AnthropicStream>(std::move(requestID), std::move(modelID), inputEstimate,
                                           std::move(stopSequences));
}

}  // namespace zanto::dialects
