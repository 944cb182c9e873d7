#include "http/exchange.hpp"

#include <strings.h>

#include "common/log.hpp"

namespace zanto::http {

std::string_view Exchange::header(std::string_view name) const {
  auto it = req_->find(name);
  if (it == req_->end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Exchange::hasHeader(std::string_view name) const {
  return req_->find(name) != req_->end();
}

std::string Exchange::pathValue(std::string_view name) const {
  for (const auto& [k, v] : ctx_.params)
    if (k == name) return v;
  return "";
}

namespace {

// The fields container keeps names and values in 16-bit lengths and throws
// beyond them; such a field is dropped instead of failing the request.
bool storable(std::string_view name, std::string_view value) {
  constexpr size_t kMax = 65535 - 2;
  if (name.size() <= kMax && value.size() <= kMax) return true;
  log::warn("response header dropped: too long",
            {{"name", name.substr(0, 64)}, {"length", std::to_string(value.size())}});
  return false;
}

}  // namespace

void Exchange::setHeader(std::string_view name, std::string_view value) {
  if (!storable(name, value)) {
    if (name.size() <= 65535 - 2) resHeaders_.erase(name);
    return;
  }
  resHeaders_.set(name, value);
}

void Exchange::addHeader(std::string_view name, std::string_view value) {
  if (storable(name, value)) resHeaders_.insert(name, value);
}

std::string_view statusText(unsigned status) {
  // The registered phrases, worded as the standard library of the gateway's
  // clients words them (413, 414 and 416 keep their older names).
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
  }
  return {};
}

boost::asio::awaitable<void> sendPlainError(Exchange& ex, unsigned status, std::string text) {
  ex.setHeader("Content-Type", "text/plain; charset=utf-8");
  ex.setHeader("X-Content-Type-Options", "nosniff");
  text.push_back('\n');
  co_await ex.send(status, std::move(text));
}

size_t Router::handle(std::string_view pattern, Handler h, Dialect d) {
  size_t i = patterns_.add(pattern);
  handlers_.push_back(std::move(h));
  dialects_.push_back(d);
  if (d != Dialect::OpenAI) {
    auto space = pattern.find(' ');
    dialectPaths_.add(space == std::string_view::npos ? pattern : pattern.substr(space + 1));
    pathDialects_.push_back(d);
  }
  return i;
}

Dialect Router::dialectOf(std::string_view path) const {
  auto found = dialectPaths_.find("GET", path);
  return found.match ? pathDialects_[found.match->index] : Dialect::OpenAI;
}

std::optional<size_t> Router::route(std::string_view method, std::string_view path) const {
  auto found = patterns_.find(method, path);
  if (!found.match) return std::nullopt;
  return found.match->index;
}

boost::asio::awaitable<void> Router::serve(Exchange& ex) const {
  auto found = patterns_.find(ex.method(), ex.rawPath());
  if (!found.match) {
    if (!found.allowed.empty()) {
      std::string allow;
      for (const auto& m : found.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      ex.setHeader("Allow", allow);
      co_await sendPlainError(ex, 405, "Method Not Allowed");
    } else {
      co_await sendPlainError(ex, 404, "404 page not found");
    }
    co_return;
  }
  ex.context().params = std::move(found.match->params);
  ex.context().dialect = dialects_[found.match->index];
  co_await handlers_[found.match->index](ex);
}

Handler Router::asHandler() const {
  return [this](Exchange& ex) { return serve(ex); };
}

}  // namespace zanto::http
