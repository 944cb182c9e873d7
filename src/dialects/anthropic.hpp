#pragma once
// Translation between Anthropic Messages and OpenAI chat completions: text,
// images, tools and their results, stop reasons, usage and errors.

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zanto::dialects {

class StreamTransform;

// Text of a content value: itself when text; the text members of a block
// list run together; "" otherwise.
std::string flattenAnthropicContent(const boost::json::value& v);
// The OpenAI chat object for an Anthropic request: system text, messages with
// their images, tool calls and tool results, tools and the tool choice, and
// the sampling members chat completions take. Members the upstream cannot
// take (thinking, cache_control, …) are left out.
boost::json::object anthropicToOpenAIChat(const boost::json::object& req, const std::string& modelID);

// The stop sequences a request names (for telling which one ended a reply).
std::vector<std::string> anthropicStopSequences(const boost::json::object& req);

// One Anthropic message object from an OpenAI chat answer: text and tool_use
// blocks, the mapped stop reason, usage. Tool arguments that are not a JSON
// object are an error.
Result<std::string> openAIChatToAnthropicMessage(std::string_view body, const std::string& modelID,
                                                 const std::vector<std::string>& stopSequences = {});

// The Anthropic error type for an HTTP status.
std::string_view anthropicErrorType(unsigned status);
// {"error":{"message":…,"type":…},"type":"error"}
std::string anthropicErrorBody(unsigned status, std::string_view message);
// An upstream error answer (OpenAI-shaped or not) in the Anthropic shape, so
// the client shows the upstream's own reason.
std::string anthropicErrorFromUpstream(unsigned status, std::string_view upstreamBody);

// An estimate of a Messages request's input tokens (roughly four characters
// a token for text, tool definitions and tool traffic; a flat figure per
// image). Not the upstream's tokenizer: good for budgeting, not for billing.
int64_t estimateAnthropicInputTokens(const boost::json::object& req);

// Upstream lines of an OpenAI chat stream turned into Anthropic Messages
// events: text and tool_use blocks in order, the mapped stop reason and the
// usage. message_start carries inputEstimate. An upstream line over 2 MiB
// cuts the stream.
std::unique_ptr<StreamTransform> anthropicStreamTransform(std::string requestID, std::string modelID,
                                                          int64_t inputEstimate = 0,
                                                          std::vector<std::string> stopSequences = {});

}  // namespace zanto::dialects
