// The Responses API translations: a request becomes a chat body that writes
// as JSON, an OpenAI answer becomes a response object or a clear error, and
// an upstream stream in arbitrary pieces becomes events whose payloads are
// JSON with sequence numbers counting up — never a crash.

#include <boost/json.hpp>

#include "json/json.hpp"
#include "dialects/stream_transform.hpp"
#include "dialects/responses.hpp"
#include "support/fuzz.hpp"

namespace bj = boost::json;
using zanto::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const unsigned mode = in.byte() % 3;
  const std::string_view text = in.rest();
  const zanto::dialects::ResponseInfo info{"resp_fuzz", "model", 1};

  if (mode == 2) {
    auto tr = zanto::dialects::responsesStreamTransform(info);
    std::string out = tr->begin();
    const size_t step = 1 + text.size() % 61;
    bool cut = false;
    for (size_t i = 0; i < text.size() && !tr->finished(); i += step) {
      std::string piece(text.substr(i, step));
      if (!tr->feed(piece)) {
        cut = true;
        break;
      }
      out += piece;
    }
    out += cut ? tr->cut("stream line too long") : tr->end();
    int64_t expected = 0;
    for (size_t at = out.find("\ndata: "); at != std::string::npos; at = out.find("\ndata: ", at + 1)) {
      size_t nl = out.find('\n', at + 7);
      auto payload = std::string_view(out).substr(at + 7, nl - at - 7);
      auto v = zanto::json::parse(payload);
      ZANTO_FUZZ_CHECK(v.has_value() && v->is_object(), std::string(payload));
      auto* seq = v->as_object().if_contains("sequence_number");
      ZANTO_FUZZ_CHECK(seq && seq->is_int64() && seq->as_int64() == expected, std::string(payload));
      ++expected;
    }
    return 0;
  }
  if (mode == 1) {
    auto resp = zanto::dialects::openAIChatToResponse(text, info);
    if (!resp) return 0;
    auto back = zanto::json::parse(*resp);
    ZANTO_FUZZ_CHECK(back.has_value() && back->is_object(), *resp);
    return 0;
  }
  auto parsed = zanto::json::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  const bj::object chat = zanto::dialects::responsesToOpenAIChat(parsed->get_object(), "gpt-4o");
  const std::string written = zanto::json::Compact(chat);
  ZANTO_FUZZ_CHECK(zanto::json::parse(written).has_value(), written);
  ZANTO_FUZZ_CHECK(chat.contains("messages"), written);
  return 0;
}
