#pragma once
// OpenAI chat completions spoken to a provider that takes Anthropic Messages:
// the request out, the whole answer, the event stream and errors back. Pure
// functions of their input; the server picks the provider and relays.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "dialects/stream_transform.hpp"

namespace zanto::dialects {

struct ToAnthropicOptions {
  // max_tokens is required upstream; this stands in when the client set none.
  int64_t defaultMaxTokens = 4096;
  // Marks the end of the system prompt and of the last user turn as cache
  // breakpoints, so a growing conversation rereads its prefix from the cache.
  bool cacheBreakpoints = false;
};

// The Messages request for a chat request (as normalised by the gateway).
// System and developer turns become "system"; turns of one role in a row are
// merged, as the upstream wants them alternating; tool results lead their
// user turn. Tool call arguments that are not a JSON object are sent as {}:
// the upstream takes only an object there, and the call itself must stay in
// the history for its result to belong to it. Members with no Messages
// counterpart are left out.
boost::json::object openAIChatToAnthropicRequest(const boost::json::object& chat,
                                                 std::string_view upstreamModelID,
                                                 const ToAnthropicOptions& o = {});

// A whole Messages answer as one chat.completion. An answer that is not a
// JSON object is an error starting "failed to translate upstream response".
Result<std::string> anthropicMessageToOpenAIChat(std::string_view body, std::string_view modelID);

// A Messages event stream as chat.completion.chunk events: the role first,
// text and tool calls as they arrive, the finish reason, the usage (with
// includeUsage) and "data: [DONE]". An upstream error event, or a stream that
// stops before the message is finished, ends the client's stream with an
// error chunk instead.
std::unique_ptr<StreamTransform> anthropicToChatStreamTransform(std::string requestID,
                                                                std::string modelID,
                                                                bool includeUsage);

// An upstream error answer for an OpenAI-format client: Anthropic's
// {"type":"error","error":{…}} as {"error":{"message","type","code":null}};
// an OpenAI-shaped body as it is; anything else as the gateway's own error
// naming the upstream status.
std::string anthropicErrorToOpenAI(unsigned status, std::string_view body);

// One transform made of two: the upstream's pieces go through first, and
// what first gives goes through second. Whether the upstream is finished and
// which chunks are watched are first's to say.
std::unique_ptr<StreamTransform> chainStreamTransforms(std::unique_ptr<StreamTransform> first,
                                                       std::unique_ptr<StreamTransform> second);

}  // namespace zanto::dialects
