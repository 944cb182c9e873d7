#pragma once
// One request and its answer, as handlers see them. Handlers are coroutines
// run on the connection's strand; they answer with send() (whole body) or
// with beginStream()/writeChunk()/endStream() (body as it comes).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace zanto::http {

namespace bhttp = boost::beast::http;
// The fields' memory comes from one block per request (server.cpp): reading
// a request's head allocates nothing per field.
using RequestFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
using Request = bhttp::request<bhttp::string_body, RequestFields>;
// An answer's fields, in one block of the exchange (more for unusual heads).
using ResponseFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;

// The maximum request body a handler receives; larger bodies are cut here and
// flagged (the handler then answers as for unreadable input).
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;

// What the layers in front of a handler learned about its request.
// The wire format a client route speaks: it chooses the shape of the
// gateway's own error answers and which of the upstream's headers go out.
enum class Dialect : unsigned char { OpenAI, Anthropic, Responses };

struct RequestContext {
  std::string consumerID;  // the consumer whose key authenticated the call
  // What the consumer was authenticated against (the server's catalogue
  // snapshot): the rest of the request reads that same state.
  std::shared_ptr<const void> catalogue;
  std::string adminUser;   // the administrator, for admin routes
  // The verified admin-route caller: "admin_key" or "oidc" (empty: not yet
  // verified), whether they have administrator rights, and the token's
  // issuer, subject and email. Set once, before the body when there is one.
  struct Caller {
    std::string kind, issuer, subject, email;
    bool admin = false;
  } caller;
  // Whose share of the request-body budget the body counts against (set by
  // the check before the body); empty: the callers without a credential,
  // who share one.
  std::string bodyOwner;
  PathParams params;  // wildcard values of the matched route
  Dialect dialect = Dialect::OpenAI;
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  // ---- request
  const Request& request() const { return *req_; }
  std::string_view method() const { return method_; }
  // Decoded path and the raw (still escaped) path of the target.
  const std::string& path() const { return path_; }
  const std::string& rawPath() const { return rawPath_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // First value of a request header (case-insensitive name); empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const std::string& body() const { return req_->body(); }
  bool bodyTooLarge() const { return bodyTooLarge_; }
  // Wildcard values of the matched route ("{id}").
  std::string pathValue(std::string_view name) const;

  // Who is calling and which route matched: filled by the authentication
  // wrappers and the router, read by the handlers.
  RequestContext& context() { return ctx_; }
  const RequestContext& context() const { return ctx_; }

  // ---- response
  // Headers of the answer; set them before the first write. A field whose
  // name or value is too long to be stored, or that holds CR, LF or NUL, is
  // left out of the answer (and logged).
  ResponseFields& responseHeaders() { return resHeaders_; }
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);

  // A whole answer (Content-Length set; the body is left out for HEAD).
  virtual boost::asio::awaitable<void> send(unsigned status, std::string body) = 0;
  // A streamed answer: headers now, then chunks, each written and flushed.
  // Both return false once the client is gone or a write made no progress
  // for the server's write deadline.
  virtual boost::asio::awaitable<bool> beginStream(unsigned status) = 0;
  // `data` must stay alive until the write completes (co_await it directly).
  virtual boost::asio::awaitable<bool> writeChunk(std::string_view data) = 0;
  virtual boost::asio::awaitable<void> endStream() = 0;
  // Completes when the client has closed or reset its connection, so a
  // handler waiting on something else (a silent upstream) can race it and
  // stop at once. Bytes the client pipelined are left unread. Cancellable
  // (per-operation cancellation); it also completes when cancelled.
  virtual boost::asio::awaitable<void> clientGone() = 0;
  // Ends a streamed answer without its clean end (the connection is closed
  // instead), so the client can tell the body is incomplete.
  void abortStream() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  bool responded() const { return responded_; }
  unsigned status() const { return status_; }

 protected:
  const Request* req_ = nullptr;
  std::string method_;
  std::string path_, rawPath_, rawQuery_;
  bool bodyTooLarge_ = false;
  // Taken on the first field and given back with the exchange: a buffer
  // inside the exchange would make every connection's frame larger.
  std::pmr::monotonic_buffer_resource resHeaderPool_{512};
  ResponseFields resHeaders_{std::pmr::polymorphic_allocator<char>(&resHeaderPool_)};
  bool responded_ = false;
  bool aborted_ = false;
  RequestContext ctx_;
  unsigned status_ = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// A router over patterns, answering 404 "404 page not found" and 405 (with
// "Allow") as plain text.
class Router {
 public:
  // Returns the route's index (routes count from 0 in the order added). A
  // route's dialect holds for its path under every method.
  size_t handle(std::string_view pattern, Handler h, Dialect d = Dialect::OpenAI);
  // The index of the route that would serve this request; none when it
  // would be answered 404 or 405.
  std::optional<size_t> route(std::string_view method, std::string_view path) const;
  // The dialect of the routes known at this (escaped) path, whatever the
  // method: the gateway's refusals before a route runs are in its shape.
  Dialect dialectOf(std::string_view path) const;
  boost::asio::awaitable<void> serve(Exchange& ex) const;
  Handler asHandler() const;

 private:
  PatternSet patterns_;
  std::vector<Handler> handlers_;
  std::vector<Dialect> dialects_;
  // The paths of routes in another dialect than OpenAI's, any method.
  PatternSet dialectPaths_;
  std::vector<Dialect> pathDialects_;
};

// Coroutines here take their texts by value: a handler may return the
// awaitable from a lambda, past the end of its arguments' lifetime.
// Plain-text error answer: the text and a line feed, with nosniff.
boost::asio::awaitable<void> sendPlainError(Exchange& ex, unsigned status, std::string text);
// The standard reason phrase of a status ("Not Found"); empty when unknown.
// The status line and the code of JSON errors both use it.
std::string_view statusText(unsigned status);

}  // namespace zanto::http
