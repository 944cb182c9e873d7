#pragma once
// What the whole-answer and the stream translations of the Responses API
// share: the output items, the usage, and the one writer of the response
// object, so both forms stay the same shape.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "dialects/responses.hpp"
#include "dialects/translate_common.hpp"

namespace zanto::dialects::responses {

// Tolerant reads: a missing member or one of the wrong type reads as
// nothing, never as an error. Clients and upstreams stretch both formats.

// The member when it is an object, else null.
inline const boost::json::object* objectMember(const boost::json::object& o, std::string_view k) {
  auto* v = member(o, k);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// The member when it is a list, else null.
inline const boost::json::array* arrayMember(const boost::json::object& o, std::string_view k) {
  auto* v = member(o, k);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// The member's text; empty when absent or not text.
inline std::string_view textMember(const boost::json::object& o, std::string_view k) {
  auto* v = member(o, k);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Output.

struct Item {
  enum class Kind { Message, FunctionCall };
  Kind kind = Kind::Message;
  std::string id;
  std::string text;  // a message's text
  std::string callID, name, arguments;
  std::string nameSpace;  // of a function declared inside a namespace tool
  std::string_view status = "completed";  // "in_progress", "completed", "incomplete"
};

struct Usage {
  int64_t input = 0, cached = 0, output = 0, reasoning = 0, total = 0;
};

// The usage of a chat answer or chunk ("usage" object); the total is the sum
// when the upstream gives none.
Usage readUsage(const boost::json::object& usage);

// "msg_", "fc_" or "call_" + the response's own suffix + the output index:
// unique within a response and the same on every reading.
std::string itemID(std::string_view prefix, const ResponseInfo& info, size_t outputIndex);

// An output item as it stands. A message that is still in progress carries
// no content yet.
void writeItem(json::Writer& w, const Item& item);

// The "output_text" part of a message holding text.
void writeTextPart(json::Writer& w, std::string_view text);

struct State {
  std::string_view status;            // "in_progress", "completed", "incomplete", "failed"
  std::string_view incompleteReason;  // with "incomplete"
  std::string_view errorMessage;      // with "failed"
  const std::vector<Item>* output = nullptr;
  const Usage* usage = nullptr;  // null until known
};

// The response object ("object": "response").
void writeResponse(json::Writer& w, const ResponseInfo& info, const State& state);

// The status a chat finish_reason gives the response, and the reason of an
// incomplete one.
std::string_view statusForFinish(std::string_view finishReason);
std::string_view incompleteReasonForFinish(std::string_view finishReason);

}  // namespace zanto::dialects::responses
