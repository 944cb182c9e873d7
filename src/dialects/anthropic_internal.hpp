#pragma once
// Pieces shared by the Anthropic answer and stream translations.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "json/json.hpp"

namespace zanto::dialects {

struct AnthropicUsage {
  int64_t prompt = 0;      // the upstream's prompt tokens, cached ones included
  int64_t completion = 0;
  int64_t cached = 0;      // prompt tokens the upstream read from its cache
};

AnthropicUsage readAnthropicUsage(const boost::json::object& usage);
// {"cache_read_input_tokens"?, "input_tokens"?, "output_tokens"}: input
// tokens exclude the cached ones, as Anthropic counts them.
void writeAnthropicUsage(json::Writer& w, const AnthropicUsage& u, bool withInput);
// end_turn, max_tokens, tool_use or stop_sequence for an OpenAI finish reason.
std::string anthropicStopReason(std::string_view finish, std::string_view matched,
                                const std::vector<std::string>& stopSequences);
// The stop sequence an upstream choice says it matched; empty when none.
std::string_view matchedStop(const boost::json::object& choice);

}  // namespace zanto::dialects
