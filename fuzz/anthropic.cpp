// The Anthropic translations both ways: a request becomes an OpenAI chat body
// that writes as JSON, and an OpenAI answer becomes one message object or a
// clear error, never a crash.

#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/anthropic.hpp"
#include "support/fuzz.hpp"

namespace bj = boost::json;
using zanto::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool answer = in.byte() & 1;
  const std::string_view text = in.rest();

  if (answer) {
    auto msg = zanto::server::openAIChatToAnthropicMessage(text, "claude-model");
    if (!msg) return 0;
    auto back = zanto::json::parse(*msg);
    ZANTO_FUZZ_CHECK(back.has_value() && back->is_object(), *msg);
    return 0;
  }

  auto parsed = zanto::json::parse(text);
  if (!parsed) return 0;
  (void)zanto::server::flattenAnthropicContent(*parsed);
  if (!parsed->is_object()) return 0;
  const bj::object chat = zanto::server::anthropicToOpenAIChat(parsed->get_object(), "gpt-4o");
  const std::string written = zanto::json::Compact(chat);
  ZANTO_FUZZ_CHECK(zanto::json::parse(written).has_value(), written);
  ZANTO_FUZZ_CHECK(chat.contains("messages"), written);
  return 0;
}
