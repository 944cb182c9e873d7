#include "dialects/respond.hpp"

#include <boost/json/value.hpp>

#include "common/strings.hpp"
#include "common/time.hpp"
#include "dialects/anthropic.hpp"
#include "json/json.hpp"

namespace zanto::dialects {

boost::asio::awaitable<void> writeJSON(http::Exchange& ex, unsigned status,
                                       const boost::json::value& v) {
  co_await writeJSONText(ex, status, json::Compact(v));
}

boost::asio::awaitable<void> writeJSONText(http::Exchange& ex, unsigned status, std::string body) {
  ex.setHeader("Content-Type", "application/json");
  body.push_back('\n');
  co_await ex.send(status, std::move(body));
}

boost::asio::awaitable<bool> refuseOversizedBody(http::Exchange& ex) {
  if (!ex.bodyTooLarge()) co_return false;
  // Said plainly, while the server still drains what the client sends, so
  // the client reads the answer instead of a broken pipe.
  co_await writeJSONError(ex, 413, "request body too large (limit 32 MiB)");
  co_return true;
}

// Parses a request body as a JSON object; JSON null reads as an empty object.
std::optional<boost::json::object> parseBodyObject(const http::Exchange& ex) {
  if (ex.bodyTooLarge()) return std::nullopt;
  auto v = json::parse(ex.body());
  if (!v) return std::nullopt;
  if (v->is_null()) return boost::json::object{};
  if (!v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

boost::asio::awaitable<std::optional<boost::json::object>> readBodyObject(http::Exchange& ex) {
  if (co_await refuseOversizedBody(ex)) co_return std::nullopt;
  auto body = parseBodyObject(ex);
  if (!body) co_await writeJSONError(ex, 400, std::string(kInvalidBody));
  co_return body;
}

std::string errorCode(unsigned status) {
  std::string code(http::statusText(status));
  for (auto& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
  }
  return code;
}

std::string errorBody(unsigned status, std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").beginObject();
  w.key("code").string(errorCode(status));
  w.key("message").string(message);
  w.key("type").string("invalid_request_error");
  w.endObject().endObject();
  return w.take();
}

boost::asio::awaitable<void> writeJSONError(http::Exchange& ex, unsigned status,
                                            std::string message) {
  // Anthropic clients show only errors in their own shape; the gateway's own
  // refusals (key, quota, model) must reach them readable too.
  if (ex.context().dialect == http::Dialect::Anthropic) {
    co_await writeJSONText(ex, status, anthropicErrorBody(status, message));
    co_return;
  }
  co_await writeJSONText(ex, status, errorBody(status, message));
}

bool isRequestToken(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  for (unsigned char c : id)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::string requestID(const http::Exchange& ex) {
  // The ID labels usage records and travels upstream in a header: anything
  // but a short printable token is replaced by our own.
  auto id = ex.header("X-Request-ID");
  if (isRequestToken(id)) return std::string(id);
  return "req_" + std::to_string(unixNanos(now()));
}

boost::asio::awaitable<void> redirect(http::Exchange& ex, std::string url, unsigned status) {
  bool hadType = ex.responseHeaders().count("Content-Type") > 0;
  ex.setHeader("Location", url);
  std::string body;
  if (!hadType && (ex.method() == "GET" || ex.method() == "HEAD")) {
    ex.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (!hadType && ex.method() == "GET") {
    body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(http::statusText(status)) +
           "</a>.\n\n";
  }
  co_await ex.send(status, std::move(body));
}

}  // namespace zanto::dialects
