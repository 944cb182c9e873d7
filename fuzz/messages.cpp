// Chat completions spoken to a Messages provider: any request becomes a
// Messages request that writes as JSON; any answer becomes a chat.completion
// or a clear error; any event stream, in any pieces, gives only well-formed
// chunks; any error body gives a JSON error.

#include <boost/json.hpp>

#include "dialects/messages_upstream.hpp"
#include "dialects/responses.hpp"
#include "json/json.hpp"
#include "support/fuzz.hpp"

namespace bj = boost::json;
using zanto::fuzz::Input;

namespace {

// Every event the client gets is "data: " and a JSON object, or [DONE].
void checkChunks(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find("\n\n", pos);
    ZANTO_FUZZ_CHECK(end != std::string::npos, out.substr(pos));
    std::string_view block(out.data() + pos, end - pos);
    ZANTO_FUZZ_CHECK(block.starts_with("data: "), std::string(block));
    auto payload = block.substr(6);
    if (payload != "[DONE]") {
      auto v = zanto::json::parse(payload);
      ZANTO_FUZZ_CHECK(v && v->is_object(), std::string(payload));
    }
    pos = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const unsigned mode = in.byte() % 4;
  const std::string_view text = in.rest();

  if (mode == 2 || mode == 3) {
    // Piece size from the input, so splits land anywhere.
    const size_t step = 1 + (text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 61);
    auto tr = zanto::dialects::anthropicToChatStreamTransform("req", "gw-model", true);
    if (mode == 3) {
      tr = zanto::dialects::chainStreamTransforms(
          std::move(tr),
          zanto::dialects::responsesStreamTransform({.id = "resp_1", .model = "gw-model"}));
    }
    std::string out = tr->begin();
    bool ok = true;
    for (size_t i = 0; i < text.size() && !tr->finished(); i += step) {
      std::string piece(text.substr(i, step));
      ok = tr->feed(piece);
      out += piece;
      if (!ok) break;
    }
    out += ok ? tr->end() : tr->cut("cut");
    if (mode == 2) checkChunks(out);
    return 0;
  }
  if (mode == 1) {
    auto chat = zanto::dialects::anthropicMessageToOpenAIChat(text, "gw-model");
    if (chat) {
      auto back = zanto::json::parse(*chat);
      ZANTO_FUZZ_CHECK(back && back->is_object(), *chat);
    }
    auto err = zanto::json::parse(zanto::dialects::anthropicErrorToOpenAI(500, text));
    ZANTO_FUZZ_CHECK(err && err->is_object(), std::string(text));
    return 0;
  }

  auto parsed = zanto::json::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  const bj::object req = zanto::dialects::openAIChatToAnthropicRequest(
      parsed->get_object(), "claude-up", {.cacheBreakpoints = (size & 1) != 0});
  const std::string written = zanto::json::Compact(req);
  ZANTO_FUZZ_CHECK(zanto::json::parse(written).has_value(), written);
  ZANTO_FUZZ_CHECK(req.contains("messages") && req.contains("max_tokens"), written);
  return 0;
}
