#include "http/exchange.hpp"

#include <boost/beast/http/status.hpp>

#include <strings.h>

namespace zanto::http {

std::string_view Exchange::header(std::string_view name) const {
  auto it = req_->find(name);
  if (it == req_->end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Exchange::hasHeader(std::string_view name) const { return req_->find(name) != req_->end(); }

std::string Exchange::pathValue(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

void Exchange::setHeader(std::string_view name, std::string_view value) {
  resHeaders_.set(name, value);
}

void Exchange::addHeader(std::string_view name, std::string_view value) {
  resHeaders_.insert(name, value);
}

std::string_view statusText(unsigned status) {
  switch (status) {
    // Statuses the standard library knows but Beast words differently.
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
  }
  auto s = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (s == "<unknown-status>") return {};
  return {s.data(), s.size()};
}

boost::asio::awaitable<void> sendPlainError(Exchange& ex, unsigned status, std::string text) {
  ex.setHeader("Content-Type", "text/plain; charset=utf-8");
  ex.setHeader("X-Content-Type-Options", "nosniff");
  text.push_back('\n');
  co_await ex.send(status, std::move(text));
}

void Router::handle(std::string_view pattern, Handler h) {
  patterns_.add(pattern);
  handlers_.push_back(std::move(h));
}

boost::asio::awaitable<void> Router::serve(Exchange& ex) const {
  auto found = patterns_.find(ex.method(), ex.path());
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
  ex.params = std::move(found.match->params);
  co_await handlers_[found.match->index](ex);
}

Handler Router::asHandler() const {
  return [this](Exchange& ex) { return serve(ex); };
}

}  // namespace zanto::http
