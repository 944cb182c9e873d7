#pragma once
// Pieces shared by the whole-answer and stream translations of Messages
// answers into chat completions.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace zanto::dialects::messages {

struct Usage {
  int64_t input = 0;  // uncached input tokens
  int64_t output = 0;
  int64_t cacheWrite = 0;  // input tokens written to the prompt cache
  int64_t cacheRead = 0;   // input tokens read from it
};

// Takes the counts a usage object names, keeping the others: a stream says
// some at its start and the rest at its end.
void readUsage(const boost::json::object& usage, Usage& u);
// {"prompt_tokens","completion_tokens","total_tokens","prompt_tokens_details":
// {"cached_tokens"}}; the prompt counts every input token, cached or not.
void writeChatUsage(json::Writer& w, const Usage& u);
// The chat finish reason for a stop reason.
std::string_view chatFinishReason(std::string_view stopReason);
// Tool input as arguments text: compact, no HTML escapes.
std::string argumentsText(const boost::json::value& input);

}  // namespace zanto::dialects::messages
