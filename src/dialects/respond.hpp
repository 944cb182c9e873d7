#pragma once
// JSON answers, request bodies and request IDs shared by every handler.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace zanto::dialects {

// Content-Type application/json, the value in compact form (map keys sorted,
// < > & escaped), one line feed.
boost::asio::awaitable<void> writeJSON(http::Exchange& ex, unsigned status,
                                       const boost::json::value& v);
// The same for text already encoded as JSON (records written in declared
// order); the line feed is added here.
boost::asio::awaitable<void> writeJSONText(http::Exchange& ex, unsigned status, std::string json);
// {"error":{"code":<reason phrase, lower case, "_" for spaces>,"message":…,
// "type":"invalid_request_error"}}; where the request's dialect is
// Anthropic's, {"error":{"message":…,"type":<Anthropic error type>},"type":"error"}.
boost::asio::awaitable<void> writeJSONError(http::Exchange& ex, unsigned status,
                                            std::string message);
std::string errorBody(unsigned status, std::string_view message);
// Whether answers relayed from an upstream keep its Content-Type and carry
// X-Zanto-Cache: not where the gateway writes the answer in a format of its
// own (Anthropic Messages).
inline bool relaysUpstreamHeaders(http::Dialect d) {
  return d != http::Dialect::Anthropic;
}
std::string errorCode(unsigned status);

// The request's X-Request-ID when it is a token (1 to kMaxRequestIDBytes
// printable ASCII characters, no spaces), else "req_" and the Unix time in
// nanoseconds.
inline constexpr size_t kMaxRequestIDBytes = 128;
bool isRequestToken(std::string_view id);
std::string requestID(const http::Exchange& ex);

// The answer to a body that is not a JSON object.
inline constexpr std::string_view kInvalidBody = "invalid json body";
// Answers 413 for a request body over the limit; true when it answered.
boost::asio::awaitable<bool> refuseOversizedBody(http::Exchange& ex);
// The request body as a JSON object (null reads as an empty one). Anything
// else is answered here — 413 for an oversized body, 400 "invalid json
// body" — and gives nullopt.
boost::asio::awaitable<std::optional<boost::json::object>> readBodyObject(http::Exchange& ex);
// A request body as a JSON object (JSON null reads as an empty one), with
// the client API's size and depth limits; nullopt when it is not one.
std::optional<boost::json::object> parseBodyObject(const http::Exchange& ex);

// A redirect as the standard library writes it: Location, and for GET a short
// HTML body naming the target.
boost::asio::awaitable<void> redirect(http::Exchange& ex, std::string url, unsigned status);

}  // namespace zanto::dialects
