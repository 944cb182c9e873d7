// Admin routes for money: the price each model is costed at (its own, or
// the table's) and the budgets of consumers and projects.

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "admin/admin.hpp"
#include "admin/outcome.hpp"
#include "common/strings.hpp"
#include "json/json.hpp"
#include "ledger/budgets.hpp"
#include "ledger/prices.hpp"
#include "store/on_store.hpp"

namespace zanto::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace outcome;

void optionalInt(json::Writer& w, const std::optional<int64_t>& v) {
  if (v)
    w.int64(*v);
  else
    w.null();
}

void writePrice(json::Writer& w, const std::optional<store::Price>& p) {
  if (!p) {
    w.null();
    return;
  }
  w.beginObject().key("cache_read");
  optionalInt(w, p->CacheRead);
  w.key("cache_write");
  optionalInt(w, p->CacheWrite);
  w.key("cache_write_1h");
  optionalInt(w, p->CacheWrite1h);
  w.key("input").int64(p->Input).key("output").int64(p->Output).endObject();
}

std::optional<store::Price> tablePrice(const AdminDeps& d, const std::string& upstream) {
  const auto& table = d.prices ? d.prices->table() : ledger::builtInPriceTable();
  auto it = table.models.find(upstream);
  if (it == table.models.end()) return std::nullopt;
  return it->second;
}

void writeModelPrice(json::Writer& w, const std::string& modelID, const std::string& source,
                     const std::optional<store::Price>& p) {
  w.beginObject().key("model_id").string(modelID).key("price");
  writePrice(w, p);
  w.key("source").string(source).endObject();
}

Outcome<bj::object> bodyOf(const http::Exchange& ex) {
  if (ex.bodyTooLarge()) return refuse(413, "");
  auto o = parseBodyObject(ex);
  if (!o) return refuse(400, std::string(kInvalidBody));
  return std::move(*o);
}

asio::awaitable<void> answer(http::Exchange& ex, Outcome<std::string> out) {
  if (!out) {
    if (out.error().status == 413)
      co_await refuseOversizedBody(ex);
    else
      co_await writeJSONError(ex, out.error().status, std::move(out.error().message));
    co_return;
  }
  co_await writeJSONText(ex, 200, std::move(*out));
}

// ---- prices ---------------------------------------------------------------------

asio::awaitable<void> listPrices(AdminDeps d, http::Exchange& ex) {
  auto read = [&]() -> Outcome<std::string> {
    auto models = d.store.ListModels();
    if (!models) return refuse(models.error(), 500);
    auto own = d.store.ListModelPrices();
    if (!own) return refuse(own.error(), 500);
    const auto& table = d.prices ? d.prices->table() : ledger::builtInPriceTable();
    json::Writer w;
    w.beginObject().key("currency").string(d.cfg.Money.Currency).key("models").beginArray();
    for (const auto& m : *models) {
      std::optional<store::Price> p;
      std::string source = "none";
      for (const auto& o : *own)
        if (o.ModelID == m.ID) p = o.Price, source = "model";
      if (!p) {
        p = tablePrice(d, m.UpstreamModelID);
        if (p) source = "table";
      }
      w.beginObject().key("model_id").string(m.ID).key("price");
      writePrice(w, p);
      w.key("source").string(source).key("upstream_model_id").string(m.UpstreamModelID);
      w.endObject();
    }
    w.endArray().key("table").beginObject();
    w.key("date").string(table.date).key("source").string(table.source).endObject();
    w.endObject();
    return w.take();
  };
  co_await answer(ex, co_await onStore(d.storePool, read));
}

asio::awaitable<void> setPrice(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto body = bodyOf(ex);
  auto set = [&]() -> Outcome<std::string> {
    CatalogueChange change(d);
    if (auto m = d.store.GetModel(id); !m) return refuse(m.error());
    if (!body) return std::unexpected(body.error());
    Fields f(*body);
    store::Price p;
    auto input = f.int64("input");
    auto output = f.int64("output");
    p.CacheRead = f.int64("cache_read");
    p.CacheWrite = f.int64("cache_write");
    p.CacheWrite1h = f.int64("cache_write_1h");
    if (!f.ok()) return refuse(400, std::string(kInvalidBody));
    if (!input || !output) return refuse(400, "input and output are required");
    p.Input = *input;
    p.Output = *output;
    for (auto v : {std::optional<int64_t>(p.Input), std::optional<int64_t>(p.Output), p.CacheRead,
                   p.CacheWrite, p.CacheWrite1h})
      if (v && *v < 0) return refuse(400, "prices must not be negative");
    if (auto st = d.store.SetModelPrice(id, p); !st) return refuse(st.error(), 500);
    json::Writer w;
    writeModelPrice(w, id, "model", p);
    return w.take();
  };
  co_await answer(ex, co_await onStore(d.storePool, set));
}

asio::awaitable<void> clearPrice(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto clear = [&]() -> Outcome<std::string> {
    CatalogueChange change(d);
    auto m = d.store.GetModel(id);
    if (!m) return refuse(m.error());
    // Clearing a price that is not there leaves the same state: not an error.
    if (auto st = d.store.DeleteModelPrice(id); !st && st.error().code != ErrorCode::NotFound)
      return refuse(st.error(), 500);
    auto p = tablePrice(d, m->UpstreamModelID);
    json::Writer w;
    writeModelPrice(w, id, p ? "table" : "none", p);
    return w.take();
  };
  co_await answer(ex, co_await onStore(d.storePool, clear));
}

// ---- budgets --------------------------------------------------------------------

// NotFound when the consumer or project does not exist.
Status ownerExists(store::Store& st, const std::string& scope, const std::string& id) {
  if (scope == "consumer") {
    auto c = st.GetConsumer(id);
    if (!c) return std::unexpected(c.error());
    return ok();
  }
  auto projects = st.ListProjects();
  if (!projects) return std::unexpected(projects.error());
  for (const auto& p : *projects)
    if (p.ID == id) return ok();
  return fail("project " + quote(id) + " does not exist", ErrorCode::NotFound);
}

void writeBudgetFields(json::Writer& w, const store::Budget& b) {
  w.key("amount_micros").int64(b.AmountMicros).key("period").string(b.Period);
}

asio::awaitable<void> setBudget(AdminDeps d, http::Exchange& ex, std::string scope) {
  std::string id = ex.pathValue("id");
  auto body = bodyOf(ex);
  auto set = [&]() -> Outcome<std::string> {
    CatalogueChange change(d);
    if (auto st = ownerExists(d.store, scope, id); !st) return refuse(st.error());
    if (!body) return std::unexpected(body.error());
    Fields f(*body);
    store::Budget b;
    b.Scope = scope;
    b.ID = id;
    auto amount = f.int64("amount_micros");
    b.Period = f.text("period").value_or("month");
    b.SoftPercent = f.int32("soft_percent").value_or(80);
    if (!f.ok()) return refuse(400, std::string(kInvalidBody));
    if (!amount) return refuse(400, "amount_micros is required");
    b.AmountMicros = *amount;
    if (auto st = ledger::validateBudget(b); !st) return refuse(400, st.error().message);
    if (auto st = d.store.SetBudget(b); !st) return refuse(st.error(), 500);
    json::Writer w;
    w.beginObject();
    writeBudgetFields(w, b);
    w.key("soft_percent").int64(b.SoftPercent).endObject();
    return w.take();
  };
  co_await answer(ex, co_await onStore(d.storePool, set));
}

asio::awaitable<void> getBudget(AdminDeps d, http::Exchange& ex, std::string scope) {
  std::string id = ex.pathValue("id");
  Time at = now();
  auto get = [&]() -> Outcome<std::string> {
    if (auto st = ownerExists(d.store, scope, id); !st) return refuse(st.error());
    auto b = d.store.GetBudget(scope, id);
    if (!b) return refuse(b.error(), 500);
    json::Writer w;
    w.beginObject().key("budget");
    if (!*b) {
      w.null().endObject();
      return w.take();
    }
    // Spend is what the store holds (every gateway's); reservations are
    // this gateway's requests in flight.
    Time start = ledger::periodStart((*b)->Period, at);
    auto spent = d.store.SpendSince(scope, id, start);
    if (!spent) return refuse(spent.error(), 500);
    int64_t reserved = d.budgets ? d.budgets->state(**b, at).reservedMicros : 0;
    const auto& bud = **b;
    bool soft = static_cast<__int128>(*spent) * 100 >=
                static_cast<__int128>(bud.AmountMicros) * bud.SoftPercent;
    w.beginObject();
    writeBudgetFields(w, bud);
    w.key("period_start").string(formatRFC3339Nano(start));
    w.key("reserved_micros").int64(reserved);
    w.key("soft_percent").int64(bud.SoftPercent);
    w.key("spent_micros").int64(*spent);
    w.key("state").string(*spent >= bud.AmountMicros ? "exhausted" : soft ? "soft" : "ok");
    w.endObject().endObject();
    return w.take();
  };
  co_await answer(ex, co_await onStore(d.storePool, get));
}

asio::awaitable<void> deleteBudget(AdminDeps d, http::Exchange& ex, std::string scope) {
  std::string id = ex.pathValue("id");
  auto del = [&]() -> Status {
    CatalogueChange change(d);
    if (auto st = ownerExists(d.store, scope, id); !st) return st;
    // Clearing a budget that is not there leaves the same state.
    if (auto st = d.store.DeleteBudget(scope, id); !st && st.error().code != ErrorCode::NotFound)
      return st;
    return ok();
  };
  auto st = co_await onStore(d.storePool, del);
  if (!st) {
    co_await writeJSONError(ex, httpStatus(st.error()), st.error().message);
    co_return;
  }
  co_await ex.send(204, "");
}

}  // namespace

void registerMoneyRoutes(http::Router& r, const AdminDeps& d) {
  auto route = [&](std::string_view pattern,
                   asio::awaitable<void> (*h)(AdminDeps, http::Exchange&)) {
    r.handle(pattern, [d, h](http::Exchange& ex) { return h(d, ex); });
  };
  route("GET /admin/v1/prices", listPrices);
  route("PUT /admin/v1/models/{id}/price", setPrice);
  route("DELETE /admin/v1/models/{id}/price", clearPrice);
  using Scoped = asio::awaitable<void> (*)(AdminDeps, http::Exchange&, std::string);
  auto scoped = [&](std::string_view pattern, Scoped h, std::string scope) {
    r.handle(pattern, [d, h, scope](http::Exchange& ex) { return h(d, ex, scope); });
  };
  for (std::string scope : {"consumer", "project"}) {
    std::string base = "/admin/v1/" + scope + "s/{id}/budget";
    scoped("PUT " + base, setBudget, scope);
    scoped("GET " + base, getBudget, scope);
    scoped("DELETE " + base, deleteBudget, scope);
  }
}

}  // namespace zanto::admin
