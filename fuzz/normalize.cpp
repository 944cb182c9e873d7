// Request normalisation and cache keys on arbitrary bodies: no step may fail
// on odd input, the rewritten body must be JSON naming the upstream model, and
// the streaming cache key must equal the key of its documented payload.

#include <boost/json.hpp>

#include "json/json.hpp"
#include "shaping/shaping.hpp"
#include "support/fuzz.hpp"

namespace bj = boost::json;
namespace shaping = zanto::shaping;
using zanto::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const char* const kModels[] = {"gpt-4o", "gpt-5-mini", "o3", "o1-preview", "", "deepseek-chat"};
  const std::string model = kModels[in.byte() % std::size(kModels)];
  auto parsed = zanto::json::parse(in.rest());
  if (!parsed || !parsed->is_object()) return 0;
  const bj::object& body = parsed->get_object();

  const std::string chatKey = shaping::ChatCacheKey("consumer", model, body);
  const bj::object payload{{"body", shaping::canonicalBody(body)},
                           {"consumer_id", "consumer"},
                           {"kind", "chat"},
                           {"model_id", model}};
  ZANTO_FUZZ_CHECK(chatKey == shaping::hashPayload(payload), chatKey);
  ZANTO_FUZZ_CHECK(chatKey.size() == 64, chatKey);
  const std::string embKey = shaping::EmbeddingsCacheKey("consumer", model, body);
  ZANTO_FUZZ_CHECK(embKey.size() == 64 && embKey != chatKey, embKey);
  (void)shaping::IsStreamRequest(body);
  (void)shaping::needsOpenAINewParamShape(model);

  bj::object work = shaping::CloneMap(body);
  shaping::NormalizeClientChatBody(work);
  shaping::NormalizeChatBodyForUpstream(work, model);
  shaping::EnsureStreamUsage(work);
  auto rewritten = shaping::RewriteModelInBody(std::move(work), model);
  // Trees from the parser hold no NaN or infinity, so writing cannot fail.
  ZANTO_FUZZ_CHECK(rewritten.has_value(), rewritten.error().message);
  auto back = zanto::json::parse(*rewritten);
  ZANTO_FUZZ_CHECK(back.has_value() && back->is_object(), *rewritten);
  const auto* m = back->get_object().if_contains("model");
  ZANTO_FUZZ_CHECK(m && m->is_string() && m->get_string() == model, *rewritten);
  return 0;
}
