// Admin routes of the catalogue: providers and their credentials, upstream
// model discovery, gateway models and projects.
//
// Each handler decodes and checks its body on the I/O thread, then does its
// store work in one hop to the store executor, which hands back the answer.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/defaults.hpp"
#include "common/ids.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "json/json.hpp"
#include "admin/admin.hpp"
#include "store/on_store.hpp"
#include "dialects/respond.hpp"
#include "upstream/client.hpp"
#include "upstream/providers.hpp"

namespace zanto::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;

// ---- answers ------------------------------------------------------------------

struct Reply {
  unsigned status = 0;
  std::string text;  // the JSON of a success, the message of an error
  bool error = false;
};

Reply failWith(unsigned status, std::string message) {
  return {status, std::move(message), true};
}
// A failed store step, answered by its error's code.
Reply failWith(const Error& e) {
  return failWith(httpStatus(e), e.message);
}
// A failed store step whose usual failure answers `usual` (an outage 503).
Reply failWith(const Error& e, unsigned usual) {
  return failWith(httpStatus(e, usual), e.message);
}
Reply okWith(unsigned status, std::string json) {
  return {status, std::move(json), false};
}
Reply noContent() {
  return {204, {}, false};
}

awaitable<void> answer(http::Exchange& ex, Reply r) {
  if (r.error) {
    co_await writeJSONError(ex, r.status, std::move(r.text));
  } else if (r.status == 204) {
    co_await ex.send(204, "");
  } else {
    co_await writeJSONText(ex, r.status, std::move(r.text));
  }
}

// ---- records in their JSON forms (fields in declared order) -------------------

void writeTime(json::Writer& w, std::string_view key, Time t) {
  w.key(key).string(formatRFC3339Nano(t));
}

void writeProvider(json::Writer& w, const store::Provider& p) {
  w.beginObject().key("id").string(p.ID).key("name").string(p.Name).key("kind").string(p.Kind);
  if (!p.BaseURL.empty()) w.key("base_url").string(p.BaseURL);
  writeTime(w, "created_at", p.CreatedAt);
  w.endObject();
}

void writeCredential(json::Writer& w, const store::ProviderCredential& c) {
  w.beginObject()
      .key("id")
      .string(c.ID)
      .key("provider_id")
      .string(c.ProviderID)
      .key("label")
      .string(c.Label)
      .key("last4")
      .string(c.Last4)
      .key("enabled")
      .boolean(c.Enabled)
      .key("priority")
      .int64(c.Priority);
  writeTime(w, "created_at", c.CreatedAt);
  writeTime(w, "updated_at", c.UpdatedAt);
  w.endObject();
}

void writeModel(json::Writer& w, const store::Model& m) {
  w.beginObject()
      .key("id")
      .string(m.ID)
      .key("provider_id")
      .string(m.ProviderID)
      .key("upstream_model_id")
      .string(m.UpstreamModelID);
  if (!m.DisplayName.empty()) w.key("display_name").string(m.DisplayName);
  w.key("enabled").boolean(m.Enabled).key("failover_max_attempts").int64(m.FailoverMaxAttempts);
  writeTime(w, "created_at", m.CreatedAt);
  w.endObject();
}

void writeProject(json::Writer& w, const store::Project& p) {
  w.beginObject().key("id").string(p.ID).key("name").string(p.Name);
  if (!p.Description.empty()) w.key("description").string(p.Description);
  writeTime(w, "created_at", p.CreatedAt);
  w.endObject();
}

// {"<key>": [records]}; an empty list is null unless emptyAsArray.
template <class T, class Write>
std::string listJSON(std::string_view key, const std::vector<T>& items, Write write,
                     bool emptyAsArray = false) {
  json::Writer w;
  w.beginObject().key(key);
  if (items.empty() && !emptyAsArray) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& item : items) write(w, item);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

std::string upstreamModelsJSON(const std::vector<upstream::UpstreamModel>& models) {
  json::Writer w;
  w.beginObject().key("models");
  if (models.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& m : models) {
      w.beginObject().key("id").string(m.ID);
      if (!m.OwnedBy.empty()) w.key("owned_by").string(m.OwnedBy);
      w.endObject();
    }
    w.endArray();
  }
  w.key("source").string("upstream").endObject();
  return w.take();
}

// ---- request bodies -------------------------------------------------------------
// Read with Fields (admin.hpp): absent or null keeps the empty value, a wrong
// type or an integer outside the records' range makes the body unreadable.

struct ProviderModelReq {
  std::string id, upstreamModelID, displayName;
  std::optional<int> failover;
};

struct CreateProviderReq {
  std::string name, kind, baseURL, apiKey;
  std::optional<ProviderModelReq> model;
};

bool decode(const bj::object& o, CreateProviderReq& r) {
  Fields f(o);
  r.name = f.text("name").value_or("");
  r.kind = f.text("kind").value_or("");
  r.baseURL = f.text("base_url").value_or("");
  r.apiKey = f.text("api_key").value_or("");
  if (const bj::object* m = f.object("model")) {
    Fields mf(*m);
    ProviderModelReq pm;
    pm.id = mf.text("id").value_or("");
    pm.upstreamModelID = mf.text("upstream_model_id").value_or("");
    pm.displayName = mf.text("display_name").value_or("");
    pm.failover = mf.int32("failover_max_attempts");
    if (!mf.ok()) return false;
    r.model = std::move(pm);
  }
  return f.ok();
}

struct CreateModelReq {
  std::string id, providerID, upstreamModelID, displayName;
  std::optional<bool> enabled;
  std::optional<int> failover;
};

bool decode(const bj::object& o, CreateModelReq& r) {
  Fields f(o);
  r.id = f.text("id").value_or("");
  r.providerID = f.text("provider_id").value_or("");
  r.upstreamModelID = f.text("upstream_model_id").value_or("");
  r.displayName = f.text("display_name").value_or("");
  r.enabled = f.flag("enabled");
  r.failover = f.int32("failover_max_attempts");
  return f.ok();
}

int failoverOrDefault(const std::optional<int>& n) {
  return n && *n > 0 ? *n : kDefaultFailoverAttempts;
}

// ---- providers --------------------------------------------------------------------

awaitable<void> createProvider(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readBodyObject(ex);
  if (!body) co_return;
  CreateProviderReq req;
  if (!decode(*body, req)) {
    co_await writeJSONError(ex, 400, std::string(kInvalidBody));
    co_return;
  }
  if (req.name.empty() || req.kind.empty() || req.apiKey.empty()) {
    co_await writeJSONError(ex, 400, "name, kind and api_key are required");
    co_return;
  }
  if (!req.model || req.model->id.empty() || req.model->upstreamModelID.empty()) {
    co_await writeJSONError(
        ex, 400,
        "model.id and model.upstream_model_id are required (every provider needs a base model)");
    co_return;
  }
  if (auto valid = store::ValidateFields(
          {{"name", req.name, store::FieldRule::Name},
           {"model.id", req.model->id, store::FieldRule::ID},
           {"model.upstream_model_id", req.model->upstreamModelID, store::FieldRule::Name},
           {"model.display_name", req.model->displayName, store::FieldRule::Name}});
      !valid) {
    co_await writeJSONError(ex, 400, valid.error().message);
    co_return;
  }
  store::Provider p{slugID(req.name), req.name, req.kind, req.baseURL, now()};
  if (auto st = upstream::ValidateProvider({p.ID, p.Kind, p.BaseURL}); !st) {
    co_await writeJSONError(ex, 400, st.error().message);
    co_return;
  }
  // Sealed before anything is written: the provider, its key and its default
  // credential are stored together or not at all, so a failed create can
  // simply be retried.
  auto sealed = d.vault.Encrypt(req.apiKey);
  if (!sealed) {
    co_await writeJSONError(ex, 500, "encrypting provider secret failed");
    co_return;
  }
  store::Model m{req.model->id,
                 p.ID,
                 req.model->upstreamModelID,
                 req.model->displayName,
                 true,
                 failoverOrDefault(req.model->failover),
                 now()};
  std::string last4 = store::Last4OfKey(req.apiKey);
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    auto st = d.store.CreateProviderWithSecret(p, sealed->ciphertext, sealed->nonce,
                                               sealed->keyVersion, last4);
    if (!st) return failWith(st.error());
    // The provider stays when its base model fails: the model can be added
    // on its own afterwards.
    if (auto ms = d.store.CreateModel(m); !ms)
      return failWith(httpStatus(ms.error(), 409),
                      "provider created but base model failed: " + ms.error().message);
    json::Writer w;
    w.beginObject().key("model");
    writeModel(w, m);
    w.key("provider");
    writeProvider(w, p);
    w.endObject();
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> listProviders(AdminDeps d, http::Exchange& ex) {
  auto work = [&]() -> Reply {
    auto ps = d.store.ListProviders();
    if (!ps) return failWith(ps.error(), 500);
    return okWith(200, listJSON("providers", *ps, writeProvider));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> deleteProvider(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto st = d.store.DeleteProvider(id); !st) return failWith(st.error());
    return noContent();
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> discoverModels(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readBodyObject(ex);
  if (!body) co_return;
  Fields f(*body);
  std::string kind = f.text("kind").value_or("");
  std::string baseURL = f.text("base_url").value_or("");
  std::string apiKey = f.text("api_key").value_or("");
  if (!f.ok()) {
    co_await writeJSONError(ex, 400, std::string(kInvalidBody));
    co_return;
  }
  if (kind.empty() || apiKey.empty()) {
    co_await writeJSONError(ex, 400, "kind and api_key are required");
    co_return;
  }
  const upstream::Target p{"discover", kind, baseURL};
  if (auto st = upstream::ValidateProvider(p); !st) {
    co_await writeJSONError(ex, 400, st.error().message);
    co_return;
  }
  auto models = co_await d.upstream.ListUpstreamModels(apiKey, p);
  if (!models) {
    co_await writeJSONError(ex, 502, models.error().message);
    co_return;
  }
  co_await writeJSONText(ex, 200, upstreamModelsJSON(*models));
}

awaitable<void> listProviderUpstreamModels(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  upstream::Target p;
  std::string apiKey;
  auto work = [&]() -> std::optional<Reply> {
    auto got = d.store.GetProvider(id);
    if (!got) return failWith(got.error());
    p = {got->ID, got->Kind, got->BaseURL};
    auto creds = d.store.ListProviderCredentials(id);
    if (!creds && creds.error().code == ErrorCode::Unavailable) return failWith(creds.error());
    if (!creds || creds->empty())
      return failWith(400, "no credentials configured for this provider");
    // Only the first credential in failover order is tried.
    auto sealed = d.store.GetProviderCredentialSecret(creds->front().ID);
    if (!sealed) return failWith(httpStatus(sealed.error(), 500), "decrypting credential failed");
    auto key = d.vault.Decrypt(sealed->Ciphertext, sealed->Nonce);
    if (!key) return failWith(500, "decrypting credential failed");
    apiKey = std::move(*key);
    return std::nullopt;
  };
  if (auto refused = co_await onStore(d.storePool, work)) {
    co_await answer(ex, std::move(*refused));
    co_return;
  }
  auto models = co_await d.upstream.ListUpstreamModels(std::move(apiKey), p);
  if (!models) {
    co_await writeJSONError(ex, 502, models.error().message);
    co_return;
  }
  co_await writeJSONText(ex, 200, upstreamModelsJSON(*models));
}

// ---- credentials ------------------------------------------------------------------

awaitable<void> addProviderCredential(AdminDeps d, http::Exchange& ex) {
  std::string providerID = ex.pathValue("id");
  // A missing provider is reported before anything about the body, so the
  // body is judged here and the verdict given after the provider lookup.
  if (co_await refuseOversizedBody(ex)) co_return;
  auto body = parseBodyObject(ex);
  std::string label, apiKey;
  std::optional<int> priority;
  bool readable = false;
  if (body) {
    Fields f(*body);
    label = f.text("label").value_or("");
    apiKey = f.text("api_key").value_or("");
    priority = f.int32("priority");
    readable = f.ok();
  }
  auto labelValid = store::ValidateFields({{"label", label, store::FieldRule::Name}});
  if (label.empty()) label = "credential";
  Time t = now();
  store::ProviderCredential c;
  c.ID = providerID + "-" + slugID(label) + "-" + std::to_string(unixNanos(t));
  c.ProviderID = providerID;
  c.Label = label;
  c.Last4 = store::Last4OfKey(apiKey);
  c.Enabled = true;
  c.Priority = priority.value_or(100);
  c.CreatedAt = t;
  c.UpdatedAt = t;
  std::optional<Result<vault::Sealed>> sealed;
  if (readable && !apiKey.empty() && labelValid) sealed = d.vault.Encrypt(apiKey);

  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto got = d.store.GetProvider(providerID); !got) return failWith(got.error());
    if (!readable) return failWith(400, std::string(kInvalidBody));
    if (apiKey.empty()) return failWith(400, "api_key is required");
    if (!labelValid) return failWith(400, labelValid.error().message);
    if (!*sealed) return failWith(500, "encrypting credential failed");
    const vault::Sealed& s = **sealed;
    if (auto st = d.store.AddProviderCredential(c, s.ciphertext, s.nonce, s.keyVersion); !st)
      return failWith(st.error(), 500);
    // The store keeps 0 as 100; the answer shows what was stored.
    if (c.Priority == 0) c.Priority = 100;
    json::Writer w;
    writeCredential(w, c);
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> listProviderCredentials(AdminDeps d, http::Exchange& ex) {
  std::string providerID = ex.pathValue("id");
  auto work = [&]() -> Reply {
    auto cs = d.store.ListProviderCredentialsAdmin(providerID);
    if (!cs) return failWith(cs.error(), 500);
    return okWith(200, listJSON("credentials", *cs, writeCredential, true));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> deleteProviderCredential(AdminDeps d, http::Exchange& ex) {
  std::string providerID = ex.pathValue("id");
  std::string id = ex.pathValue("credId");
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    // Another provider's credential reads as missing.
    if (auto st = d.store.DeleteProviderCredential(providerID, id); !st)
      return failWith(st.error());
    return noContent();
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

// ---- models -------------------------------------------------------------------------

awaitable<void> createModel(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readBodyObject(ex);
  if (!body) co_return;
  CreateModelReq req;
  if (!decode(*body, req)) {
    co_await writeJSONError(ex, 400, std::string(kInvalidBody));
    co_return;
  }
  if (req.id.empty() || req.providerID.empty() || req.upstreamModelID.empty()) {
    co_await writeJSONError(ex, 400, "id, provider_id and upstream_model_id are required");
    co_return;
  }
  if (auto valid =
          store::ValidateFields({{"id", req.id, store::FieldRule::ID},
                                 {"upstream_model_id", req.upstreamModelID, store::FieldRule::Name},
                                 {"display_name", req.displayName, store::FieldRule::Name}});
      !valid) {
    co_await writeJSONError(ex, 400, valid.error().message);
    co_return;
  }
  store::Model m{req.id,
                 req.providerID,
                 req.upstreamModelID,
                 req.displayName,
                 req.enabled.value_or(false),
                 failoverOrDefault(req.failover),
                 now()};
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto got = d.store.GetProvider(m.ProviderID); !got) return failWith(got.error(), 400);
    if (auto st = d.store.CreateModel(m); !st) return failWith(st.error(), 409);
    json::Writer w;
    writeModel(w, m);
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> listModels(AdminDeps d, http::Exchange& ex) {
  auto work = [&]() -> Reply {
    auto ms = d.store.ListModels();
    if (!ms) return failWith(ms.error(), 500);
    return okWith(200, listJSON("models", *ms, writeModel));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> deleteModel(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto st = d.store.DeleteModel(id); !st) return failWith(st.error());
    return noContent();
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

// ---- projects -----------------------------------------------------------------------

awaitable<void> createProject(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readBodyObject(ex);
  if (!body) co_return;
  store::Project p;
  Fields f(*body);
  p.ID = f.text("id").value_or("");
  p.Name = f.text("name").value_or("");
  p.Description = f.text("description").value_or("");
  if (!f.ok()) {
    co_await writeJSONError(ex, 400, std::string(kInvalidBody));
    co_return;
  }
  if (p.ID.empty() || p.Name.empty()) {
    co_await writeJSONError(ex, 400, "id and name are required");
    co_return;
  }
  if (auto valid =
          store::ValidateFields({{"id", p.ID, store::FieldRule::ID},
                                 {"name", p.Name, store::FieldRule::Name},
                                 {"description", p.Description, store::FieldRule::Description}});
      !valid) {
    co_await writeJSONError(ex, 400, valid.error().message);
    co_return;
  }
  p.CreatedAt = now();
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto st = d.store.CreateProject(p); !st) return failWith(st.error(), 409);
    json::Writer w;
    writeProject(w, p);
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> listProjects(AdminDeps d, http::Exchange& ex) {
  auto work = [&]() -> Reply {
    auto ps = d.store.ListProjects();
    if (!ps) return failWith(ps.error(), 500);
    return okWith(200, listJSON("projects", *ps, writeProject));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> addProjectCredential(AdminDeps d, http::Exchange& ex) {
  std::string projectID = ex.pathValue("id");
  auto body = co_await readBodyObject(ex);
  if (!body) co_return;
  Fields f(*body);
  std::string credentialID = f.text("credential_id").value_or("");
  if (!f.ok()) {
    co_await writeJSONError(ex, 400, std::string(kInvalidBody));
    co_return;
  }
  if (credentialID.empty()) {
    co_await writeJSONError(ex, 400, "credential_id is required");
    co_return;
  }
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto got = d.store.GetProviderCredential(credentialID); !got)
      return failWith(got.error(), 400);
    if (auto st = d.store.AddProjectCredential(projectID, credentialID); !st)
      return failWith(st.error(), 500);
    json::Writer w;
    w.beginObject()
        .key("credential_id")
        .string(credentialID)
        .key("project_id")
        .string(projectID)
        .endObject();
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

using AdminHandler = awaitable<void> (*)(AdminDeps, http::Exchange&);

}  // namespace

void registerCatalogueRoutes(http::Router& r, const AdminDeps& d) {
  auto add = [&](std::string_view pattern, AdminHandler h) {
    r.handle(pattern, [d, h](http::Exchange& ex) { return h(d, ex); });
  };
  add("POST /admin/v1/providers", createProvider);
  add("GET /admin/v1/providers", listProviders);
  add("DELETE /admin/v1/providers/{id}", deleteProvider);
  add("POST /admin/v1/providers/discover-models", discoverModels);
  add("POST /admin/v1/providers/{id}/credentials", addProviderCredential);
  add("GET /admin/v1/providers/{id}/credentials", listProviderCredentials);
  add("DELETE /admin/v1/providers/{id}/credentials/{credId}", deleteProviderCredential);
  add("GET /admin/v1/providers/{id}/upstream-models", listProviderUpstreamModels);
  add("POST /admin/v1/models", createModel);
  add("GET /admin/v1/models", listModels);
  add("DELETE /admin/v1/models/{id}", deleteModel);
  add("POST /admin/v1/projects", createProject);
  add("GET /admin/v1/projects", listProjects);
  add("POST /admin/v1/projects/{id}/credentials", addProjectCredential);
}

}  // namespace zanto::admin
