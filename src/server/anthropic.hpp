#pragma once
// Translation between Anthropic Messages and OpenAI chat completions.

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zanto::server {

// Text of a content value: itself when text; the text members of a block
// list run together; "" otherwise.
std::string flattenAnthropicContent(const boost::json::value& v);
// The OpenAI chat object for an Anthropic request: system text, messages,
// max_tokens and temperature.
boost::json::object anthropicToOpenAIChat(const boost::json::object& req, const std::string& modelID);
// One Anthropic message object from an OpenAI chat answer.
Result<std::string> openAIChatToAnthropicMessage(std::string_view body, const std::string& modelID);

}  // namespace zanto::server
