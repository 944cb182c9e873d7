#pragma once
// Provider kinds, their base URLs, and the pure pieces of talking to an
// OpenAI-compatible upstream: header filtering, error-body summaries, the
// statuses worth another credential, and reading a model list. No I/O here;
// the asynchronous client lives in upstream/client.hpp.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zanto::upstream {

// What the client needs of a provider to reach it; callers copy these fields
// out of their own records.
struct Target {
  std::string ID;  // names the provider in messages
  std::string Kind;
  std::string BaseURL;  // blank: the kind's default
};

// One header line; a list keeps the order received and may repeat names.
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A model an upstream offers ("id", and "owned_by" left out of JSON when empty).
struct UpstreamModel {
  std::string ID;
  std::string OwnedBy;
};

// Non-streaming answers are held whole up to this size; the rest is dropped.
inline constexpr std::size_t kForwardBodyLimit = 33554432;  // 32 MiB
inline constexpr std::size_t kModelsBodyLimit = 8388608;    // 8 MiB

// The API a provider's kind speaks: OpenAI chat completions under an
// OpenAI-compatible root, or Anthropic's Messages API under an API root
// (calls go to {root}/v1/messages).
enum class Wire { OpenAIChat, AnthropicMessages };
Wire WireOf(std::string_view kind);
inline bool speaksMessages(const Target& p) {
  return WireOf(p.Kind) == Wire::AnthropicMessages;
}

// The version header a Messages upstream gets when the client sent none.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The default root of a kind; empty for kinds that need base_url.
std::string DefaultBaseURL(std::string_view kind);

// Surrounding white space and every trailing "/" removed.
std::string NormalizeAPIBase(std::string_view url);

// The provider's own base_url when set, else its kind's default (maybe empty).
std::string ResolveAPIBase(const Target& p);

// The base the request path is put behind. For a Messages kind that is the
// API root: a base ending in "/v1" loses it, as the paths carry it.
std::string ProviderBaseURL(const Target& p);

// "<base>/models" ("<root>/v1/models?limit=1000" for a Messages kind), or an
// error for a kind without a default and no base_url.
Result<std::string> ModelsListURL(const Target& p);

// The headers that carry the key: "Authorization: Bearer …", or "x-api-key"
// for the Anthropic API itself.
Headers authHeaders(const Target& p, std::string_view apiKey);

// Whether the provider's kind is known and, where needed, its base_url set.
Status ValidateProvider(const Target& p);

// Statuses after which the next credential is tried: 401, 403, 429, 500,
// 502-504 and 529 (the Anthropic API's "overloaded").
bool RetryableStatus(int status);

// A short description of an upstream error body: the JSON error message (with its
// code in front) when there is one, else the trimmed text; cut at 280 bytes + "…".
std::string summarizeUpstreamBody(std::string_view body);

// The canonical MIME form of a header name ("content-type" → "Content-Type");
// names with bytes outside the token set are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Every header except the hop-by-hop ones, Content-Length, the ones the
// gateway's origin owns (Access-Control-*, Set-Cookie, X-Zanto-*) and names
// that are not tokens; names canonical, values in the order received.
Headers filterHeaders(const Headers& headers);

// The part of ListUpstreamModels after the answer arrived: status check with the
// diagnostics for a rejected key or a wrong base URL, then the "data" list
// parsed, trimmed, de-duplicated (first occurrence wins) and sorted by ID.
// `wire` picks the hint given for a 404 (where the base should end).
Result<std::vector<UpstreamModel>> parseUpstreamModels(std::string_view url, int status,
                                                       std::string_view body,
                                                       Wire wire = Wire::OpenAIChat);

}  // namespace zanto::upstream
