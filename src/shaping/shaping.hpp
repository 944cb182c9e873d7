#pragma once
// Request shaping for the proxy: the exact response cache's keys, the rewriting of client chat
// bodies into the plain chat-completions form upstreams accept, and reading token usage back out of
// upstream answers.
//
// Bodies are Boost.JSON trees as json::parse reads them. Integers keep their
// exact int64/uint64 value, so a rewritten body sends them upstream unchanged;
// only the cache key folds every number through double (1, 1.0 and 1e0 are one
// key). None of these functions fails on odd input: unknown shapes are left as
// they are, unusable image parts are dropped, unreadable usage reads as zero.
//
// Thread safety: every function touches only its arguments.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "common/error.hpp"
#include "common/sse_lines.hpp"

namespace zanto::shaping {

// ---- exact response cache keys ----------------------------------------------

// `stream` is true, or the text "true" in any letter case, or the text "1".
bool IsStreamRequest(const boost::json::object& body);

// 64 lower-case hex digits naming the request for one consumer and resolved
// gateway model. Computed from the body as the client sent it, before any
// normalisation. The body is serialised straight into the digest: no canonical
// copy is built, and the result equals hashPayload of the payload below.
std::string ChatCacheKey(std::string_view consumerID, std::string_view modelID,
                         const boost::json::object& body);
std::string EmbeddingsCacheKey(std::string_view consumerID, std::string_view modelID,
                               const boost::json::object& body);
// Responses API requests: their own kind, since their stored answers are
// Responses objects, not chat completions.
std::string ResponsesCacheKey(std::string_view consumerID, std::string_view modelID,
                              const boost::json::object& body);

// The body without "model", "user" and "stream" members at any depth.
boost::json::object canonicalBody(const boost::json::object& body);
boost::json::value normalizeValue(const boost::json::value& v);
// SHA-256 in hex of json::Canonical(payload) and a line feed. The key payload is
// {"body": canonicalBody, "consumer_id": …, "kind": "chat"|"embeddings"|"responses", "model_id": …}.
std::string hashPayload(const boost::json::value& payload);

// ---- request normalisation --------------------------------------------------

// The upstream bytes of a chat body: normalised for chat completions and for the
// upstream model, `model` replaced, serialised compactly (sorted keys, < > &
// escaped). The body is consumed: the work is done in place on the caller's
// tree instead of a copy (bodies reach 32 MiB), and the caller must not rely on
// its contents afterwards. The only error is a number that has no JSON form.
Result<std::string> RewriteModelInBody(boost::json::object&& body,
                                       std::string_view upstreamModelID);

// One member of a JSON object's top level, as the bytes spell it.
struct TopLevelMember {
  std::string_view key;    // the key's literal, quotes included
  std::string_view value;  // the value's text, unparsed
  size_t at = 0;           // where the value starts in the body
  bool is(std::string_view name) const;
  // A text value, decoded; nullopt for any other value.
  std::optional<std::string> text() const;
};

// The top-level members of a JSON object without building a tree: only the
// top level's structure is checked (nested values are skipped by their
// brackets and strings), so a body that passes may still be invalid inside.
// Anything else: "invalid request body".
Result<std::vector<TopLevelMember>> ScanTopLevel(std::string_view body);

// The body as sent with the value of every top-level member `key` replaced
// by the JSON string `value`; every other byte is kept. The body must be a
// JSON object holding that member; otherwise "invalid request body".
Result<std::string> SpliceTopLevelString(std::string_view body, std::string_view key,
                                         std::string_view value);
// The same over members ScanTopLevel already read from `body`.
Result<std::string> SpliceTopLevelString(std::string_view body,
                                         const std::vector<TopLevelMember>& members,
                                         std::string_view key, std::string_view value);

// Responses-style input to messages, content parts and tools to their chat
// forms, and removal of members chat completions refuse.
void NormalizeClientChatBody(boost::json::object& body);
// For models that take the newer parameter shape: max_tokens becomes
// max_completion_tokens, temperature other than 1 and top_p go.
void NormalizeChatBodyForUpstream(boost::json::object& body, std::string_view upstreamModelID);
bool needsOpenAINewParamShape(std::string_view modelID);
// A stream request asks for a usage chunk unless it said include_usage itself.
void EnsureStreamUsage(boost::json::object& body);

// ---- usage extraction -------------------------------------------------------

// Prompt counts every input token, cached or not (as chat completions'
// prompt_tokens does); the cache fields say how many of them the upstream's
// prompt cache read or wrote, and are unset when the answer did not say.
struct Usage {
  int64_t Prompt = 0;
  int64_t Completion = 0;
  int64_t Total = 0;
  std::optional<int64_t> CacheRead;
  std::optional<int64_t> CacheWrite;    // every cache write, 5-minute and 1-hour
  std::optional<int64_t> CacheWrite1h;  // of CacheWrite, the 1-hour ones
  bool operator==(const Usage&) const = default;
};

// `usage` of a whole JSON answer, a chat completion or an Anthropic message
// (whose input_tokens leave out the cached ones: Prompt adds them back);
// zeros when the bytes are not a JSON object or carry no usage object. Numbers are truncated toward zero (and saturate at the
// ends of the int64 range).
Usage ParseUsageFromResponse(std::string_view bytes);
// The last non-zero usage among the "data:" payloads of a captured event stream,
// in one pass; zeros when none.
Usage ParseUsageFromSSE(std::string_view bytes);
// The counts of an Anthropic usage object, as they arrive.
struct MessagesCounts {
  int64_t input = 0, output = 0;
  std::optional<int64_t> cacheRead, cacheWrite, cacheWrite1h;
};

// ParseUsageFromSSE over a stream that arrives in pieces: only the unfinished
// line and the last usage are kept, not the stream. An Anthropic event
// stream's usage is put together from message_start and the counts each
// message_delta brings.
class SSEUsageScanner {
 public:
  // Lines longer than this are skipped (the relay's own line limit).
  static constexpr std::size_t kMaxLine = kMaxSSELine;

  void feed(std::string_view piece);
  // A chunk already parsed by whoever reads the stream, instead of feed.
  void chunk(const boost::json::object& o);
  // The result once the stream ended (a last line without line feed counts).
  Usage finish();

 private:
  void line(std::string_view line);
  void seen(const Usage& u);
  SSELines lines_{SSELines::Overlong::Skip};
  Usage last_;
  // Anthropic's counts so far, once an event carried them.
  std::optional<MessagesCounts> messages_;
};

// The double value of an int64, uint64 or double; 0 for anything else.
double num(const boost::json::value& v);

// ---- helpers, exposed for tests ---------------------------------------------

// The steps of NormalizeClientChatBody, each in place.
void normalizeResponsesInputToMessages(boost::json::object& body);
void normalizeMessageContentParts(boost::json::object& body);
void normalizeToolsForChatCompletions(boost::json::object& body);

// Content parts and tools are taken by value so callers can move them in: a
// part that stays as it is, or whose large texts (data URLs) move into the
// result, costs no copy. std::nullopt means the part is dropped.
std::optional<boost::json::object> normalizeContentPart(boost::json::object part);
std::optional<boost::json::object> sanitizeImageURLPart(boost::json::object part);
std::optional<boost::json::object> convertCursorImagePart(boost::json::object part);
// detail: the part's `detail` member, or nullptr when it has none.
boost::json::object dataURLImagePart(std::string_view mime, std::string_view data,
                                     const boost::json::value* detail);
std::string normalizeImageMIME(std::string_view mime);
// "low", "auto" or "high", or empty when v is none of them (or nullptr).
std::string normalizeImageDetail(const boost::json::value* v);
boost::json::object normalizeFunctionTool(boost::json::object tool);

// The first non-empty text among the members named; empty when none. The view
// points into o.
std::string_view firstString(const boost::json::object& o,
                             std::initializer_list<std::string_view> keys);
// A new top-level map with the members of m. Boost.JSON trees cannot share
// nodes, so this copies the nested values too; the rewrite path moves the body
// instead of cloning it.
boost::json::object CloneMap(const boost::json::object& m);

}  // namespace zanto::shaping
