// The OpenAI chat stream, line by line, as Responses API events: a message
// item for the text, a function_call item per tool call, and the closing
// events with the whole response.

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <vector>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "dialects/stream_transform.hpp"
#include "dialects/responses.hpp"
#include "dialects/responses_internal.hpp"

namespace zanto::dialects {

namespace bj = boost::json;
using responses::arrayMember;
using responses::objectMember;
using responses::textMember;

namespace {

using responses::Item;

class ResponsesStream : public ChatChunkTransform {
 public:
  explicit ResponsesStream(ResponseInfo info)
      : ChatChunkTransform("data:"), info_(std::move(info)) {}

  std::string begin() override {
    std::string out;
    for (std::string_view type : {"response.created", "response.in_progress"}) {
      startEvent(type);
      w_.key("response");
      responses::writeResponse(w_, info_, {.status = "in_progress", .output = &items_});
      finishEvent(type, out);
    }
    return out;
  }

  std::string end() override {
    std::string out;
    if (closed_) return out;
    finishLines(out);
    closeText(out);
    for (size_t i = 0; i < items_.size(); ++i) {
      auto& item = items_[i];
      if (item.kind != Item::Kind::FunctionCall || item.status != "in_progress") continue;
      startEvent("response.function_call_arguments.done");
      w_.key("item_id").string(item.id).key("output_index").uint64(i);
      w_.key("arguments").string(item.arguments).key("name").string(item.name);
      finishEvent("response.function_call_arguments.done", out);
      item.status = "completed";
      itemDone(i, out);
    }
    auto status = responses::statusForFinish(finishReason_);
    std::string type = "response." + std::string(status);
    startEvent(type);
    w_.key("response");
    responses::writeResponse(
        w_, info_,
        {.status = status,
         .incompleteReason = responses::incompleteReasonForFinish(finishReason_),
         .output = &items_,
         .usage = &usage_});
    finishEvent(type, out);
    closed_ = true;
    return out;
  }

  // A cut stream ends failed, never completed, so the client does not take a
  // partial answer as whole. What was open is marked incomplete.
  std::string cut(std::string_view why) override {
    std::string out;
    if (closed_) return out;
    for (auto& item : items_)
      if (item.status == "in_progress") item.status = "incomplete";
    startEvent("response.failed");
    w_.key("response");
    responses::writeResponse(
        w_, info_, {.status = "failed", .errorMessage = why, .output = &items_, .usage = &usage_});
    finishEvent("response.failed", out);
    closed_ = true;
    return out;
  }

 private:
  void startEvent(std::string_view type) {
    w_.clear();
    w_.beginObject().key("type").string(type).key("sequence_number").int64(seq_++);
  }

  void finishEvent(std::string_view type, std::string& out) {
    w_.endObject();
    out.append("event: ").append(type).append("\ndata: ").append(w_.str()).append("\n\n");
  }

  void itemEvent(std::string_view type, size_t index, std::string& out) {
    startEvent(type);
    w_.key("output_index").uint64(index).key("item");
    responses::writeItem(w_, items_[index]);
    finishEvent(type, out);
  }

  void itemDone(size_t index, std::string& out) {
    itemEvent("response.output_item.done", index, out);
  }

  void partEvent(std::string_view type, const Item& item, size_t index, std::string_view text,
                 std::string& out) {
    startEvent(type);
    w_.key("item_id")
        .string(item.id)
        .key("output_index")
        .uint64(index)
        .key("content_index")
        .int64(0);
    w_.key("part");
    responses::writeTextPart(w_, text);
    finishEvent(type, out);
  }

  void textDelta(std::string_view delta, std::string& out) {
    if (!text_) {
      Item item;
      item.id = responses::itemID("msg_", info_, items_.size());
      item.status = "in_progress";
      items_.push_back(std::move(item));
      text_ = items_.size() - 1;
      itemEvent("response.output_item.added", *text_, out);
      partEvent("response.content_part.added", items_[*text_], *text_, "", out);
    }
    auto& item = items_[*text_];
    item.text.append(delta);
    startEvent("response.output_text.delta");
    w_.key("item_id")
        .string(item.id)
        .key("output_index")
        .uint64(*text_)
        .key("content_index")
        .int64(0);
    w_.key("delta").string(delta).key("logprobs").beginArray().endArray();
    finishEvent("response.output_text.delta", out);
  }

  void closeText(std::string& out) {
    if (!text_) return;
    size_t i = *text_;
    text_.reset();
    auto& item = items_[i];
    startEvent("response.output_text.done");
    w_.key("item_id").string(item.id).key("output_index").uint64(i).key("content_index").int64(0);
    w_.key("text").string(item.text).key("logprobs").beginArray().endArray();
    finishEvent("response.output_text.done", out);
    partEvent("response.content_part.done", item, i, item.text, out);
    item.status = "completed";
    itemDone(i, out);
  }

  void toolCallDelta(const bj::object& call, size_t position, std::string& out) {
    // Providers that leave out the index send one call per chunk position.
    int64_t index =
        member(call, "index") ? toInt(member(call, "index")) : static_cast<int64_t>(position);
    const bj::object* fn = objectMember(call, "function");
    auto it = calls_.find(index);
    if (it == calls_.end()) {
      closeText(out);
      Item item;
      item.kind = Item::Kind::FunctionCall;
      item.id = responses::itemID("fc_", info_, items_.size());
      item.callID = std::string(textMember(call, "id"));
      if (item.callID.empty()) item.callID = responses::itemID("call_", info_, items_.size());
      if (fn) item.name = std::string(textMember(*fn, "name"));
      item.nameSpace = std::string(info_.namespaceOf(item.name));
      item.status = "in_progress";
      items_.push_back(std::move(item));
      it = calls_.emplace(index, items_.size() - 1).first;
      itemEvent("response.output_item.added", it->second, out);
    } else if (fn) {
      // A name that only follows the call's first fragment still names it.
      auto& item = items_[it->second];
      if (item.name.empty()) {
        item.name = std::string(textMember(*fn, "name"));
        item.nameSpace = std::string(info_.namespaceOf(item.name));
      }
    }
    if (!fn) return;
    auto args = textMember(*fn, "arguments");
    if (args.empty()) return;
    auto& item = items_[it->second];
    item.arguments.append(args);
    startEvent("response.function_call_arguments.delta");
    w_.key("item_id")
        .string(item.id)
        .key("output_index")
        .uint64(it->second)
        .key("delta")
        .string(args);
    finishEvent("response.function_call_arguments.delta", out);
  }

  void chunk(const bj::object& o, std::string& out) override {
    // Some upstreams repeat an all-zero usage on every chunk: only counts
    // replace counts.
    if (auto* u = objectMember(o, "usage")) {
      auto usage = responses::readUsage(*u);
      if (usage.input || usage.output || usage.total) usage_ = usage;
    }
    auto* choices = arrayMember(o, "choices");
    if (!choices || choices->empty() || !(*choices)[0].is_object()) return;
    const auto& c0 = (*choices)[0].as_object();
    if (auto finish = textMember(c0, "finish_reason"); !finish.empty())
      finishReason_ = std::string(finish);
    auto* delta = objectMember(c0, "delta");
    if (!delta) return;
    if (auto text = textMember(*delta, "content"); !text.empty()) textDelta(text, out);
    if (auto* calls = arrayMember(*delta, "tool_calls")) {
      for (size_t i = 0; i < calls->size(); ++i)
        if ((*calls)[i].is_object()) toolCallDelta((*calls)[i].as_object(), i, out);
    }
  }

  ResponseInfo info_;
  json::Writer w_;
  int64_t seq_ = 0;
  std::vector<Item> items_;
  std::optional<size_t> text_;       // the open message item
  std::map<int64_t, size_t> calls_;  // upstream tool call index → output index
  responses::Usage usage_;
  std::string finishReason_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<StreamTransform> responsesStreamTransform(ResponseInfo info) {
  return std::make_unique<ResponsesStream>(std::move(info));
}

}  // namespace zanto::dialects
