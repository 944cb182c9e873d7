#pragma once
// Translation between the OpenAI Responses API and chat completions: the
// request, the whole answer, and the event stream. Every provider is spoken
// to in chat completions; Responses clients (coding agents) get their own
// wire format back.

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "dialects/stream_transform.hpp"

namespace zanto::dialects {

// The chat-completions object for a Responses request. "model" is modelID;
// "stream" and "stream_options" are left to the caller.
boost::json::object responsesToOpenAIChat(const boost::json::object& req,
                                          const std::string& modelID);

// What a Responses answer says about itself beside the upstream's output.
struct ResponseInfo {
  std::string id;         // "resp_…", unique per request
  std::string model;      // the gateway model's ID
  int64_t createdAt = 0;  // Unix seconds
  // Functions the request declared inside a namespace tool, with that
  // namespace: their calls name it, so the client finds the right tool.
  std::vector<std::pair<std::string, std::string>> namespaces;

  std::string_view namespaceOf(std::string_view function) const {
    for (const auto& [fn, ns] : namespaces)
      if (fn == function) return ns;
    return {};
  }
};

// The functions of a request's namespace tools, with their namespace.
std::vector<std::pair<std::string, std::string>> responsesToolNamespaces(
    const boost::json::object& req);

// One Responses object ("object": "response") from an OpenAI chat answer.
// An answer that is not a JSON object is an error.
Result<std::string> openAIChatToResponse(std::string_view body, const ResponseInfo& info);

// Upstream lines of an OpenAI chat stream turned into Responses events, each
// with its sequence_number. An upstream line over 2 MiB cuts the stream.
std::unique_ptr<StreamTransform> responsesStreamTransform(ResponseInfo info);

}  // namespace zanto::dialects
