// A project's per-minute and concurrency limits, shared by all its consumers.

#include "admin/limits.hpp"

#include <boost/json/object.hpp>

#include "admin/outcome.hpp"
#include "dialects/respond.hpp"
#include "store/on_store.hpp"

namespace zanto::admin {

namespace asio = boost::asio;
using namespace outcome;

std::optional<std::string> readRateLimits(Fields& f, store::RateLimits& out) {
  out.RequestsPerMinute = f.int64("requests_per_minute");
  out.TokensPerMinute = f.int64("tokens_per_minute");
  out.MaxInFlight = f.int64("max_in_flight");
  for (auto [key, v] : {std::pair{"requests_per_minute", out.RequestsPerMinute},
                        std::pair{"tokens_per_minute", out.TokensPerMinute},
                        std::pair{"max_in_flight", out.MaxInFlight}}) {
    if (v && *v < 0) return std::string(key) + " must be 0 or more";
  }
  return std::nullopt;
}

void writeRateLimits(json::Writer& w, const store::RateLimits& l) {
  if (l.RequestsPerMinute) w.key("requests_per_minute").int64(*l.RequestsPerMinute);
  if (l.TokensPerMinute) w.key("tokens_per_minute").int64(*l.TokensPerMinute);
  if (l.MaxInFlight) w.key("max_in_flight").int64(*l.MaxInFlight);
}

namespace {

std::string limitsJSON(const store::ProjectLimits& l) {
  json::Writer w;
  w.beginObject();
  w.key("project_id").string(l.ProjectID);
  writeRateLimits(w, l.Limits);
  w.endObject();
  return w.take();
}

asio::awaitable<void> answer(http::Exchange& ex, Outcome<std::string> out, unsigned status) {
  if (!out) {
    if (out.error().status == 413) {
      co_await refuseOversizedBody(ex);
    } else {
      co_await writeJSONError(ex, out.error().status, std::move(out.error().message));
    }
    co_return;
  }
  if (status == 204) {
    co_await ex.send(204, "");
  } else {
    co_await writeJSONText(ex, status, std::move(*out));
  }
}

asio::awaitable<void> setLimits(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto body = parseBodyObject(ex);
  bool tooLarge = ex.bodyTooLarge();
  auto set = [&]() -> Outcome<std::string> {
    CatalogueChange change(d);
    if (auto known = d.store.GetProjectLimits(id); !known) return refuse(known.error());
    if (tooLarge) return refuse(413, "");
    if (!body) return refuse(400, std::string(kInvalidBody));
    Fields f(*body);
    store::ProjectLimits l{id, {}};
    auto bad = readRateLimits(f, l.Limits);
    if (!f.ok()) return refuse(400, std::string(kInvalidBody));
    if (bad) return refuse(400, *bad);
    if (auto st = d.store.SetProjectLimits(l); !st) return refuse(st.error(), 500);
    return limitsJSON(l);
  };
  co_await answer(ex, co_await onStore(d.storePool, set), 200);
}

asio::awaitable<void> getLimits(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto get = [&]() -> Outcome<std::string> {
    auto l = d.store.GetProjectLimits(id);
    if (!l) return refuse(l.error());
    return "{\"limits\":" + (*l ? limitsJSON(**l) : std::string("null")) + "}";
  };
  co_await answer(ex, co_await onStore(d.storePool, get), 200);
}

asio::awaitable<void> clearLimits(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto clear = [&]() -> Outcome<std::string> {
    CatalogueChange change(d);
    if (auto known = d.store.GetProjectLimits(id); !known) return refuse(known.error());
    if (auto st = d.store.DeleteProjectLimits(id); !st) return refuse(st.error(), 500);
    return std::string();
  };
  co_await answer(ex, co_await onStore(d.storePool, clear), 204);
}

}  // namespace

void registerLimitRoutes(http::Router& r, const AdminDeps& d) {
  auto route = [&](std::string_view pattern,
                   asio::awaitable<void> (*h)(AdminDeps, http::Exchange&)) {
    r.handle(pattern, [d, h](http::Exchange& ex) { return h(d, ex); });
  };
  route("PUT /admin/v1/projects/{id}/limits", setLimits);
  route("GET /admin/v1/projects/{id}/limits", getLimits);
  route("DELETE /admin/v1/projects/{id}/limits", clearLimits);
}

}  // namespace zanto::admin
