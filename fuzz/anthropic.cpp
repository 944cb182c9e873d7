// The Anthropic translations both ways: a request becomes an OpenAI chat body
// that writes as JSON, and an OpenAI answer becomes one message object or a
// clear error, never a crash.

#include <boost/json.hpp>

#include "json/json.hpp"
#include "dialects/anthropic.hpp"
#include "dialects/stream_transform.hpp"
#include "support/fuzz.hpp"

namespace bj = boost::json;
using zanto::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const unsigned mode = in.byte() % 3;
  const std::string_view text = in.rest();

  if (mode == 2) {
    // An upstream event stream, in pieces, as Anthropic events: every event
    // the client gets carries a JSON payload.
    auto tr = zanto::dialects::anthropicStreamTransform("req", "claude-model");
    std::string out = tr->begin();
    for (size_t i = 0; i < text.size() && !tr->finished(); i += 97) {
      std::string piece(text.substr(i, 97));
      if (!tr->feed(piece)) break;
      out += piece;
    }
    out += tr->end();
    for (size_t at = out.find("\ndata: "); at != std::string::npos; at = out.find("\ndata: ", at + 1)) {
      size_t nl = out.find('\n', at + 7);
      auto payload = std::string_view(out).substr(at + 7, nl - at - 7);
      ZANTO_FUZZ_CHECK(zanto::json::parse(payload).has_value(), std::string(payload));
    }
    return 0;
  }
  if (mode == 1) {
    auto msg = zanto::dialects::openAIChatToAnthropicMessage(text, "claude-model");
    if (!msg) return 0;
    auto back = zanto::json::parse(*msg);
    ZANTO_FUZZ_CHECK(back.has_value() && back->is_object(), *msg);
    return 0;
  }

  auto parsed = zanto::json::parse(text);
  if (!parsed) return 0;
  (void)zanto::dialects::flattenAnthropicContent(*parsed);
  if (!parsed->is_object()) return 0;
  const bj::object chat = zanto::dialects::anthropicToOpenAIChat(parsed->get_object(), "gpt-4o");
  const std::string written = zanto::json::Compact(chat);
  ZANTO_FUZZ_CHECK(zanto::json::parse(written).has_value(), written);
  ZANTO_FUZZ_CHECK(chat.contains("messages"), written);
  return 0;
}
