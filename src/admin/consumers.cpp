// Admin routes for the callers of the gateway: consumers, their keys and
// quotas. (/me and /me/keys live in admin_me.cpp.)
//
// Each handler does its store work in one hop to the store executor; texts
// that go to the client are built back on the I/O side.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "json/json.hpp"
#include "keys/keys.hpp"
#include "admin/admin.hpp"
#include "admin/limits.hpp"
#include "store/on_store.hpp"
#include "admin/outcome.hpp"
#include "dialects/respond.hpp"

namespace zanto::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

using namespace outcome;

asio::awaitable<void> answerFailure(http::Exchange& ex, Failure f) {
  if (f.status == 413) {
    co_await refuseOversizedBody(ex);
    co_return;
  }
  co_await writeJSONError(ex, f.status, std::move(f.message));
}

// ---- request bodies -----------------------------------------------------------

// The body of a route that looks its consumer up before reading it: parsed
// now, judged in the store step after the lookup.
struct PendingBody {
  std::optional<bj::object> object;
  bool tooLarge = false;
};

PendingBody pendingBody(const http::Exchange& ex) {
  return PendingBody{parseBodyObject(ex), ex.bodyTooLarge()};
}

// The failure of an unreadable pending body, or the object.
Outcome<const bj::object*> judge(const PendingBody& b) {
  if (b.tooLarge) return refuse(413, "");
  if (!b.object) return refuse(400, std::string(kInvalidBody));
  return &*b.object;
}

// ---- JSON forms ---------------------------------------------------------------

void writeConsumer(json::Writer& w, const store::Consumer& c) {
  w.beginObject();
  w.key("id").string(c.ID);
  w.key("name").string(c.Name);
  w.key("kind").string(c.Kind);
  if (!c.ProjectID.empty()) w.key("project_id").string(c.ProjectID);
  w.key("enabled").boolean(c.Enabled);
  w.key("created_at").string(formatRFC3339Nano(c.CreatedAt));
  // A personal consumer names the person it belongs to.
  if (!c.OwnerSubject.empty()) {
    w.key("owner").beginObject();
    w.key("issuer").string(c.OwnerIssuer).key("subject").string(c.OwnerSubject);
    w.endObject();
  }
  w.endObject();
}

void writeKeyMeta(json::Writer& w, const store::ConsumerKeyMeta& k) {
  w.beginObject();
  w.key("id").string(k.ID);
  w.key("consumer_id").string(k.ConsumerID);
  w.key("label").string(k.Label);
  w.key("created_at").string(formatRFC3339Nano(k.CreatedAt));
  w.key("revoked").boolean(k.Revoked);
  w.endObject();
}

void writeQuota(json::Writer& w, const store::Quota& q) {
  w.beginObject();
  w.key("consumer_id").string(q.ConsumerID);
  w.key("window").string(q.Window);
  if (q.MaxTokens) w.key("max_tokens").int64(*q.MaxTokens);
  if (q.MaxRequests) w.key("max_requests").int64(*q.MaxRequests);
  writeRateLimits(w, q.Rate);
  w.endObject();
}

std::string consumerJSON(const store::Consumer& c) {
  json::Writer w;
  writeConsumer(w, c);
  return w.take();
}

// ---- handlers ---------------------------------------------------------------------

asio::awaitable<void> createConsumer(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readBodyObject(ex);
  if (!body) co_return;
  Fields f(*body);
  std::string id = f.text("id").value_or("");
  std::string name = f.text("name").value_or("");
  std::string kind = f.text("kind").value_or("");
  std::string project = f.text("project_id").value_or("");
  if (!f.ok()) {
    co_await writeJSONError(ex, 400, std::string(kInvalidBody));
    co_return;
  }
  if (id.empty() || name.empty()) {
    co_await writeJSONError(ex, 400, "id and name are required");
    co_return;
  }
  if (auto valid = store::ValidateFields({{"id", id, store::FieldRule::ID},
                                          {"name", name, store::FieldRule::Name},
                                          {"project_id", project, store::FieldRule::OptionalID}});
      !valid) {
    co_await writeJSONError(ex, 400, valid.error().message);
    co_return;
  }
  if (kind.empty()) kind = "agent";
  if (auto valid = store::ValidateConsumerKind(kind); !valid) {
    co_await writeJSONError(ex, 400, valid.error().message);
    co_return;
  }
  store::Consumer c{id, name, kind, project, true, now()};
  auto create = [&] {
    CatalogueChange change(d);
    return d.store.CreateConsumer(c);
  };
  auto made = co_await onStore(d.storePool, create);
  if (!made) {
    co_await writeJSONError(ex, httpStatus(made.error(), 409), made.error().message);
    co_return;
  }
  co_await writeJSONText(ex, 201, consumerJSON(c));
}

asio::awaitable<void> listConsumers(AdminDeps d, http::Exchange& ex) {
  auto list = [&] { return d.store.ListConsumers(); };
  auto consumers = co_await onStore(d.storePool, list);
  if (!consumers) {
    co_await writeJSONError(ex, httpStatus(consumers.error(), 500), consumers.error().message);
    co_return;
  }
  json::Writer w;
  w.beginObject().key("consumers");
  if (consumers->empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& c : *consumers) writeConsumer(w, c);
    w.endArray();
  }
  w.endObject();
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> updateConsumer(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  PendingBody body = pendingBody(ex);
  auto update = [&]() -> Outcome<store::Consumer> {
    CatalogueChange change(d);
    auto c = d.store.GetConsumer(id);
    if (!c) return refuse(c.error());
    auto obj = judge(body);
    if (!obj) return std::unexpected(obj.error());
    Fields f(**obj);
    auto name = f.text("name");
    auto kind = f.text("kind");
    auto project = f.text("project_id");
    auto enabled = f.flag("enabled");
    if (!f.ok()) return refuse(400, std::string(kInvalidBody));
    if (auto valid = store::ValidateFields(
            {{"name", name.value_or(""), store::FieldRule::Name},
             {"project_id", project.value_or(""), store::FieldRule::OptionalID}});
        !valid)
      return refuse(400, valid.error().message);
    if (name) c->Name = *name;
    if (kind) {
      if (auto valid = store::ValidateConsumerKind(*kind); !valid)
        return refuse(400, valid.error().message);
      c->Kind = *kind;
    }
    if (project) c->ProjectID = *project;
    if (enabled) c->Enabled = *enabled;
    if (auto saved = d.store.UpdateConsumer(*c); !saved) return refuse(saved.error(), 400);
    return std::move(*c);
  };
  auto updated = co_await onStore(d.storePool, update);
  if (!updated) {
    co_await answerFailure(ex, std::move(updated.error()));
    co_return;
  }
  co_await writeJSONText(ex, 200, consumerJSON(*updated));
}

asio::awaitable<void> deleteConsumer(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto remove = [&] {
    CatalogueChange change(d);
    return d.store.DeleteConsumer(id);
  };
  auto gone = co_await onStore(d.storePool, remove);
  if (!gone) {
    co_await writeJSONError(ex, httpStatus(gone.error()), gone.error().message);
    co_return;
  }
  co_await ex.send(204, "");
}

asio::awaitable<void> createKey(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  bool tooLarge = ex.bodyTooLarge();
  // The label is optional and a body that cannot be read just gives none.
  std::string label;
  json::ParseOptions po;
  po.allowTrailing = true;
  if (auto v = json::parse(ex.body(), po); v && v->is_object()) {
    if (const bj::value* l = v->as_object().if_contains("label"); l && l->is_string())
      label = std::string(l->get_string());
  }
  Result<std::string> key = keys::GenerateKey(kKeyPrefix);
  auto create = [&]() -> Outcome<std::monostate> {
    CatalogueChange change(d);
    if (auto c = d.store.GetConsumer(id); !c) return refuse(c.error());
    if (tooLarge) return refuse(413, "");
    if (auto valid = store::ValidateFields({{"label", label, store::FieldRule::Name}}); !valid)
      return refuse(400, valid.error().message);
    if (!key) return refuse(500, key.error().message);
    if (auto stored = d.store.CreateConsumerKey(id, label, keys::HashKey(*key)); !stored)
      return refuse(stored.error(), 500);
    return std::monostate{};
  };
  auto made = co_await onStore(d.storePool, create);
  if (!made) {
    co_await answerFailure(ex, std::move(made.error()));
    co_return;
  }
  json::Writer w;
  w.beginObject().key("key").string(*key).endObject();
  co_await writeJSONText(ex, 201, w.take());
}

asio::awaitable<void> listKeys(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto list = [&]() -> Outcome<std::vector<store::ConsumerKeyMeta>> {
    if (auto c = d.store.GetConsumer(id); !c) return refuse(c.error());
    auto keys = d.store.ListConsumerKeys(id);
    if (!keys) return refuse(keys.error(), 500);
    return std::move(*keys);
  };
  auto keys = co_await onStore(d.storePool, list);
  if (!keys) {
    co_await answerFailure(ex, std::move(keys.error()));
    co_return;
  }
  json::Writer w;
  w.beginObject().key("keys").beginArray();
  for (const auto& k : *keys) writeKeyMeta(w, k);
  w.endArray().endObject();
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> revokeKey(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  std::string hash = ex.pathValue("keyId");
  auto revoke = [&] {
    CatalogueChange change(d);
    return d.store.RevokeConsumerKey(id, hash);
  };
  auto revoked = co_await onStore(d.storePool, revoke);
  if (!revoked) {
    co_await writeJSONError(ex, httpStatus(revoked.error()), revoked.error().message);
    co_return;
  }
  co_await ex.send(204, "");
}

asio::awaitable<void> setQuota(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  PendingBody body = pendingBody(ex);
  auto set = [&]() -> Outcome<store::Quota> {
    CatalogueChange change(d);
    if (auto c = d.store.GetConsumer(id); !c) return refuse(c.error());
    auto obj = judge(body);
    if (!obj) return std::unexpected(obj.error());
    Fields f(**obj);
    store::Quota q;
    q.ConsumerID = id;
    q.MaxTokens = f.int64("max_tokens");
    q.MaxRequests = f.int64("max_requests");
    q.Window = f.text("window").value_or("");
    auto badRate = readRateLimits(f, q.Rate);
    if (!f.ok()) return refuse(400, std::string(kInvalidBody));
    if (badRate) return refuse(400, *badRate);
    if (q.Window.empty()) q.Window = "month";
    if (auto stored = d.store.SetQuota(q); !stored) return refuse(stored.error(), 500);
    return q;
  };
  auto quota = co_await onStore(d.storePool, set);
  if (!quota) {
    co_await answerFailure(ex, std::move(quota.error()));
    co_return;
  }
  json::Writer w;
  writeQuota(w, *quota);
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> getQuota(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto get = [&]() -> Outcome<store::QuotaLookup> {
    if (auto c = d.store.GetConsumer(id); !c) return refuse(c.error());
    auto q = d.store.GetQuota(id);
    if (!q) return refuse(q.error(), 500);
    return std::move(*q);
  };
  auto quota = co_await onStore(d.storePool, get);
  if (!quota) {
    co_await answerFailure(ex, std::move(quota.error()));
    co_return;
  }
  json::Writer w;
  w.beginObject().key("quota");
  if (quota->found) {
    writeQuota(w, quota->quota);
  } else {
    w.null();
  }
  w.endObject();
  co_await writeJSONText(ex, 200, w.take());
}

}  // namespace

void registerConsumerRoutes(http::Router& r, const AdminDeps& d) {
  // Each route holds its own copy of the dependencies (references to the
  // server's parts, which outlive the router).
  auto route = [&](std::string_view pattern,
                   asio::awaitable<void> (*h)(AdminDeps, http::Exchange&)) {
    r.handle(pattern, [d, h](http::Exchange& ex) { return h(d, ex); });
  };
  route("POST /admin/v1/consumers", createConsumer);
  route("GET /admin/v1/consumers", listConsumers);
  route("PATCH /admin/v1/consumers/{id}", updateConsumer);
  route("DELETE /admin/v1/consumers/{id}", deleteConsumer);
  route("POST /admin/v1/consumers/{id}/keys", createKey);
  route("GET /admin/v1/consumers/{id}/keys", listKeys);
  route("DELETE /admin/v1/consumers/{id}/keys/{keyId}", revokeKey);
  route("PUT /admin/v1/consumers/{id}/quota", setQuota);
  route("GET /admin/v1/consumers/{id}/quota", getQuota);
  registerLimitRoutes(r, d);
}

}  // namespace zanto::admin
