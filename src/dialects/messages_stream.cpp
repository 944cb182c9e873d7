// A Messages event stream, line by line, as chat.completion.chunk events:
// text deltas as content, each tool_use block as one tool call (its id and
// name first, then its argument fragments), the stop reason as the finish
// reason, the usage of message_start and message_delta as one usage chunk.

#include <boost/json.hpp>
#include <ctime>
#include <map>

#include "common/sse_lines.hpp"
#include "common/strings.hpp"
#include "dialects/messages_internal.hpp"
#include "dialects/messages_upstream.hpp"
#include "dialects/translate_common.hpp"
#include "json/json.hpp"

namespace zanto::dialects {

namespace bj = boost::json;

namespace {

const bj::object* objectAt(const bj::object& o, std::string_view k) {
  auto* v = member(o, k);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

class ChatFromMessages : public StreamTransform {
 public:
  ChatFromMessages(std::string requestID, std::string modelID, bool includeUsage)
      : id_("chatcmpl-" + requestID),
        model_(std::move(modelID)),
        includeUsage_(includeUsage),
        created_(static_cast<int64_t>(std::time(nullptr))) {}

  std::string begin() override {
    std::string out;
    startChunk();
    w_.key("choices").beginArray().beginObject().key("index").int64(0);
    w_.key("delta")
        .beginObject()
        .key("role")
        .string("assistant")
        .key("content")
        .string("")
        .endObject();
    endChoice(nullptr, out);
    return out;
  }

  bool feed(std::string& piece) override {
    std::string in = std::move(piece);
    piece.clear();
    const bool ok = lines_.feed(in, done_, [&](std::string_view l) { line(l, piece); });
    return ok && failure_.empty();
  }

  bool watchChunks(ChunkWatcher watcher) override {
    watcher_ = std::move(watcher);
    return true;
  }

  bool finished() const override { return done_; }

  std::string end() override {
    std::string out;
    if (!done_) lines_.finish([&](std::string_view l) { line(l, out); });
    if (closed_) return out;
    if (!failure_.empty()) return out + errorChunk(failure_);
    // The stop reason arrived: only the closing event is missing.
    if (sawStop_) {
      finish(out);
      return out;
    }
    failure_ = "upstream stream ended before the message was complete";
    return out + errorChunk(failure_);
  }

  std::string cut(std::string_view why) override {
    if (closed_) return {};
    closed_ = true;
    return errorChunk(failure_.empty() ? why : std::string_view(failure_));
  }

  std::string failure() const override { return failure_; }

 private:
  struct Tool {
    int64_t index = 0;      // the call's index among the reply's tool calls
    bool sentArgs = false;  // an argument fragment went out
    std::string input;      // the input the block started with, as text
  };

  void line(std::string_view l, std::string& out) {
    if (!hasPrefix(l, "data:")) return;  // event names repeat the payload's type
    auto v = json::parse(trimSpace(l.substr(5)));
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    if (watcher_) watcher_(o);
    event(o, out);
  }

  void event(const bj::object& o, std::string& out) {
    std::string_view type = textOf(member(o, "type"));
    if (type == "content_block_delta") {
      blockDelta(o, out);
    } else if (type == "content_block_start") {
      blockStart(o, out);
    } else if (type == "content_block_stop") {
      blockStop(o, out);
    } else if (type == "message_start") {
      if (auto* m = objectAt(o, "message"))
        if (auto* u = objectAt(*m, "usage")) messages::readUsage(*u, usage_);
    } else if (type == "message_delta") {
      if (auto* u = objectAt(o, "usage")) messages::readUsage(*u, usage_);
      if (auto* d = objectAt(o, "delta"); d && member(*d, "stop_reason")) {
        stopReason_ = std::string(textOf(member(*d, "stop_reason")));
        sawStop_ = true;
      }
    } else if (type == "message_stop") {
      finish(out);
      done_ = true;
    } else if (type == "error") {
      std::string_view message, kind;
      if (auto* e = objectAt(o, "error")) {
        message = textOf(member(*e, "message"));
        kind = textOf(member(*e, "type"));
      }
      failure_ = std::string(message.empty() ? std::string_view("upstream error") : message);
      if (!kind.empty()) errorType_ = std::string(kind);
      done_ = true;
    }
    // ping, and events added to the protocol later, give nothing.
  }

  void blockStart(const bj::object& o, std::string& out) {
    auto* block = objectAt(o, "content_block");
    if (!block) return;
    std::string_view type = textOf(member(*block, "type"));
    if (type == "text") {
      text(textOf(member(*block, "text")), out);
      return;
    }
    if (type != "tool_use") return;  // thinking and the provider's own tools
    Tool tool{.index = nextTool_++};
    if (auto* in = objectAt(*block, "input"); in && !in->empty())
      tool.input = messages::argumentsText(*in);
    startChunk();
    w_.key("choices").beginArray().beginObject().key("index").int64(0);
    w_.key("delta").beginObject().key("tool_calls").beginArray().beginObject();
    w_.key("index").int64(tool.index).key("id").string(textOf(member(*block, "id")));
    w_.key("type").string("function").key("function").beginObject();
    w_.key("name").string(textOf(member(*block, "name"))).key("arguments").string("");
    w_.endObject().endObject().endArray().endObject();
    endChoice(nullptr, out);
    tools_[toInt(member(o, "index"))] = std::move(tool);
  }

  void blockDelta(const bj::object& o, std::string& out) {
    auto* d = objectAt(o, "delta");
    if (!d) return;
    std::string_view type = textOf(member(*d, "type"));
    if (type == "text_delta") {
      text(textOf(member(*d, "text")), out);
    } else if (type == "input_json_delta") {
      auto it = tools_.find(toInt(member(o, "index")));
      std::string_view part = textOf(member(*d, "partial_json"));
      if (it == tools_.end() || part.empty()) return;
      arguments(it->second, part, out);
    }
  }

  // A call whose input came whole with its start, or not at all, still gets
  // arguments: an empty text is no JSON object.
  void blockStop(const bj::object& o, std::string& out) {
    auto it = tools_.find(toInt(member(o, "index")));
    if (it == tools_.end() || it->second.sentArgs) return;
    std::string input = it->second.input.empty() ? std::string("{}") : it->second.input;
    arguments(it->second, input, out);
  }

  void text(std::string_view t, std::string& out) {
    if (t.empty()) return;
    startChunk();
    w_.key("choices").beginArray().beginObject().key("index").int64(0);
    w_.key("delta").beginObject().key("content").string(t).endObject();
    endChoice(nullptr, out);
  }

  void arguments(Tool& tool, std::string_view part, std::string& out) {
    tool.sentArgs = true;
    startChunk();
    w_.key("choices").beginArray().beginObject().key("index").int64(0);
    w_.key("delta").beginObject().key("tool_calls").beginArray().beginObject();
    w_.key("index").int64(tool.index).key("function").beginObject().key("arguments").string(part);
    w_.endObject().endObject().endArray().endObject();
    endChoice(nullptr, out);
  }

  void finish(std::string& out) {
    if (closed_) return;
    closed_ = true;
    startChunk();
    w_.key("choices").beginArray().beginObject().key("index").int64(0);
    w_.key("delta").beginObject().endObject();
    const std::string reason(messages::chatFinishReason(stopReason_));
    endChoice(&reason, out);
    if (includeUsage_) {
      startChunk();
      w_.key("choices").beginArray().endArray().key("usage");
      messages::writeChatUsage(w_, usage_);
      w_.endObject();
      emit(out);
    }
    out += "data: [DONE]\n\n";
  }

  std::string errorChunk(std::string_view message) {
    closed_ = true;
    json::Writer w;
    w.beginObject().key("error").beginObject();
    w.key("message").string(message).key("type").string(errorType_).key("code").null();
    w.endObject().endObject();
    return "data: " + w.take() + "\n\n";
  }

  void startChunk() {
    w_.clear();
    w_.beginObject().key("id").string(id_).key("object").string("chat.completion.chunk");
    w_.key("created").int64(created_).key("model").string(model_);
  }

  // Closes the choice opened after startChunk(), and the chunk.
  void endChoice(const std::string* finishReason, std::string& out) {
    w_.key("logprobs").null().key("finish_reason");
    if (finishReason) {
      w_.string(*finishReason);
    } else {
      w_.null();
    }
    w_.endObject().endArray().endObject();
    emit(out);
  }

  void emit(std::string& out) { out.append("data: ").append(w_.str()).append("\n\n"); }

  std::string id_, model_;
  bool includeUsage_;
  int64_t created_;
  SSELines lines_;
  ChunkWatcher watcher_;
  json::Writer w_;
  std::map<int64_t, Tool> tools_;  // upstream block index -> its call
  int64_t nextTool_ = 0;
  messages::Usage usage_;
  std::string stopReason_;
  bool sawStop_ = false;
  bool done_ = false;    // reading is over: message_stop or an error
  bool closed_ = false;  // the client's stream has its ending
  std::string failure_;
  std::string errorType_ = "server_error";
};

class Chain : public StreamTransform {
 public:
  Chain(std::unique_ptr<StreamTransform> first, std::unique_ptr<StreamTransform> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  std::string begin() override {
    std::string out = second_->begin();
    std::string mid = first_->begin();
    secondOK_ = second_->feed(mid) && secondOK_;
    return out + mid;
  }

  bool feed(std::string& piece) override {
    const bool ok = first_->feed(piece);
    secondOK_ = second_->feed(piece) && secondOK_;
    return ok && secondOK_;
  }

  bool watchChunks(ChunkWatcher watcher) override {
    return first_->watchChunks(std::move(watcher));
  }
  bool finished() const override { return first_->finished(); }

  std::string end() override {
    std::string mid = first_->end();
    second_->feed(mid);
    // First found the answer unfinished: second must not call it complete.
    if (std::string why = first_->failure(); !why.empty()) return closeCut(mid, why);
    return mid + second_->end();
  }

  std::string cut(std::string_view why) override {
    std::string mid = first_->cut(why);
    second_->feed(mid);
    std::string own = first_->failure();
    return closeCut(mid, own.empty() ? why : std::string_view(own));
  }

  std::string failure() const override {
    std::string f = first_->failure();
    return f.empty() ? second_->failure() : f;
  }

 private:
  std::string closeCut(const std::string& mid, std::string_view why) {
    std::string ending = second_->cut(why);
    // Second aborts the answer: so does the chain.
    if (ending.empty()) return {};
    return mid + ending;
  }

  std::unique_ptr<StreamTransform> first_, second_;
  bool secondOK_ = true;
};

}  // namespace

std::unique_ptr<StreamTransform> anthropicToChatStreamTransform(std::string requestID,
                                                                std::string modelID,
                                                                bool includeUsage) {
  return std::make_unique<ChatFromMessages>(std::move(requestID), std::move(modelID), includeUsage);
}

std::unique_ptr<StreamTransform> chainStreamTransforms(std::unique_ptr<StreamTransform> first,
                                                       std::unique_ptr<StreamTransform> second) {
  return std::make_unique<Chain>(std::move(first), std::move(second));
}

}  // namespace zanto::dialects
