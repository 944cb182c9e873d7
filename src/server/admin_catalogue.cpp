// Admin routes of the catalogue: providers and their credentials, upstream
// model discovery, gateway models and projects.
//
// Each handler decodes and checks its body on the I/O thread, then does its
// store work in one hop to the store executor, which hands back the answer.

#include <boost/json/object.hpp>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.hpp"
#include "common/time.hpp"
#include "json/json.hpp"
#include "server/accounting.hpp"
#include "server/admin.hpp"
#include "server/on_store.hpp"
#include "server/proxy_internal.hpp"
#include "server/respond.hpp"
#include "upstream/client.hpp"
#include "upstream/providers.hpp"

namespace zanto::server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;

// ---- answers ------------------------------------------------------------------

struct Reply {
  // The HTTP status to send.
  unsigned status = 0;
  std::string text;  // the JSON of a success, the message of an error
  // Selects writeJSONError over writeJSONText in answer().
  bool error = false;
};

Reply failWith(unsigned status, std::string message) {
  return {status, std::move(message), true};
}
Reply okWith(unsigned status, std::string json) {
  return {status, std::move(json), false};
}
Reply noContent() {
  return {204, {}, false};
}

// An error goes out as a JSON error message, a 204 with an empty body, and anything else as the
// JSON text held in `text`.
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
  // Times are written as RFC 3339 strings with nanoseconds.
  w.key(key).string(formatRFC3339Nano(t));
}

// base_url is left out when empty.
void writeProvider(json::Writer& w, const store::Provider& p) {
  w.beginObject().key("id").string(p.ID).key("name").string(p.Name).key("kind").string(p.Kind);
  if (!p.BaseURL.empty()) w.key("base_url").string(p.BaseURL);
  writeTime(w, "created_at", p.CreatedAt);
  w.endObject();
}

// Only the last four characters of the key are written; the record carries no secret.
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
  // display_name is left out when empty.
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
  // With nothing stored, the providers list answers {"providers":null}; the credentials list
  // passes emptyAsArray and answers {"credentials":[]}.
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

// An empty discovery gives "models":null. owned_by is left out when empty, and "source" is always
// "upstream".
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
// Fields follow the JSON decoding rules callers expect: an absent or null
// field keeps its empty value; a value of the wrong type makes the whole body
// unreadable ("invalid json body"), as does a number that is not an integer
// of the records' range.

bool readText(const bj::object& o, std::string_view key, std::string& out) {
  // A key that is absent or null leaves `out` untouched and counts as readable; only a value that
  // is not a string fails.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// Accepts signed or unsigned integers within int range: 3000000000 fails, and so does 3.0, because
// it is parsed as a double and not an integer.
bool readInt(const bj::object& o, std::string_view key, std::optional<int>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  const bj::value& v = it->value();
  if (v.is_int64()) {
    int64_t n = v.as_int64();
    if (n < INT_MIN || n > INT_MAX) return false;
    out = static_cast<int>(n);
    return true;
  }
  if (v.is_uint64()) {
    if (v.as_uint64() > static_cast<uint64_t>(INT_MAX)) return false;
    out = static_cast<int>(v.as_uint64());
    return true;
  }
  return false;
}

// Only a JSON boolean is accepted; "true" as a string makes the body unreadable.
bool readBool(const bj::object& o, std::string_view key, std::optional<bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().as_bool();
  return true;
}

// failover stays empty when the field is absent, and failoverOrDefault then applies.
struct ProviderModelReq {
  std::string id, upstreamModelID, displayName;
  std::optional<int> failover;
};

struct CreateProviderReq {
  std::string name, kind, baseURL, apiKey;
  std::optional<ProviderModelReq> model;
};

// A "model" that is absent or null still decodes; createProvider requires it afterwards. A model
// that is not an object makes the body unreadable.
bool decode(const bj::object& o, CreateProviderReq& r) {
  if (!readText(o, "name", r.name) || !readText(o, "kind", r.kind) ||
      !readText(o, "base_url", r.baseURL) || !readText(o, "api_key", r.apiKey))
    return false;
  auto it = o.find("model");
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_object()) return false;
  const bj::object& m = it->value().as_object();
  ProviderModelReq pm;
  if (!readText(m, "id", pm.id) || !readText(m, "upstream_model_id", pm.upstreamModelID) ||
      !readText(m, "display_name", pm.displayName) ||
      !readInt(m, "failover_max_attempts", pm.failover))
    return false;
  r.model = std::move(pm);
  return true;
}

struct CreateModelReq {
  std::string id, providerID, upstreamModelID, displayName;
  std::optional<bool> enabled;
  std::optional<int> failover;
};

// The && chain stops at the first field of the wrong type and reports the whole body as
// unreadable.
bool decode(const bj::object& o, CreateModelReq& r) {
  return readText(o, "id", r.id) && readText(o, "provider_id", r.providerID) &&
         readText(o, "upstream_model_id", r.upstreamModelID) &&
         readText(o, "display_name", r.displayName) && readBool(o, "enabled", r.enabled) &&
         readInt(o, "failover_max_attempts", r.failover);
}

// Same rule as the command line's IDs made from display names.
std::string slugID(std::string_view name) {
  // Trims, lowercases ASCII letters, turns spaces into hyphens and drops every other character:
  // "My Provider!" becomes "my-provider", and "!!!" leaves nothing, so it becomes "provider".
  std::string out;
  for (char c : trimSpace(name)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out.empty() ? "provider" : out;
}

// An absent, zero or negative count becomes 3; for example -1 gives 3 and 5 stays 5.
int failoverOrDefault(const std::optional<int>& n) {
  return n && *n > 0 ? *n : 3;
}

// ---- providers --------------------------------------------------------------------

awaitable<void> createProvider(AdminDeps d, http::Exchange& ex) {
  // The checks run in this order, each answering 400 on its own: readable body, required fields,
  // base model, field rules, provider validation. Only then is the key sealed and the store
  // touched.
  auto body = co_await readAdminBody(ex);
  if (!body) co_return;
  CreateProviderReq req;
  if (!decode(*body, req)) {
    co_await writeJSONError(ex, 400, "invalid json body");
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
  // The provider's ID comes from its name, so "Open AI" gets the ID "open-ai".
  store::Provider p{slugID(req.name), req.name, req.kind, req.baseURL, now()};
  if (auto st = upstream::ValidateProvider(p); !st) {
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
  // The base model is always created enabled, unlike POST /models, where enabled defaults to
  // false.
  store::Model m{req.model->id,
                 p.ID,
                 req.model->upstreamModelID,
                 req.model->displayName,
                 true,
                 failoverOrDefault(req.model->failover),
                 now()};
  std::string last4 = store::Last4OfKey(req.apiKey);
  // The lambda captures the handler's locals by reference; they stay alive because the handler
  // awaits onStore before it continues.
  auto work = [&]() -> Reply {
    // Its destructor reloads the catalogue on every return from this lambda, whether it succeeded
    // or failed.
    CatalogueChange change(d);
    auto st = d.store.CreateProviderWithSecret(p, sealed->ciphertext, sealed->nonce,
                                               sealed->keyVersion, last4);
    if (!st) {
      // Only the provider's own row can clash with what is stored.
      bool secret = hasPrefix(st.error().message, "storing ");
      return failWith(secret ? 500 : 409, st.error().message);
    }
    // The provider stays when its base model fails: the model can be added
    // on its own afterwards.
    if (auto ms = d.store.CreateModel(m); !ms)
      return failWith(409, "provider created but base model failed: " + ms.error().message);
    // The 201 body holds the model first, then the provider.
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
    if (!ps) return failWith(500, ps.error().message);
    return okWith(200, listJSON("providers", *ps, writeProvider));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

// Any failure of the delete, whatever its cause, is answered with 404.
awaitable<void> deleteProvider(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto st = d.store.DeleteProvider(id); !st) return failWith(404, st.error().message);
    return noContent();
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

// Nothing is stored. The provider record exists only to validate kind and base_url and to make the
// upstream call; an upstream failure answers 502.
awaitable<void> discoverModels(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readAdminBody(ex);
  if (!body) co_return;
  std::string kind, baseURL, apiKey;
  if (!readText(*body, "kind", kind) || !readText(*body, "base_url", baseURL) ||
      !readText(*body, "api_key", apiKey)) {
    co_await writeJSONError(ex, 400, "invalid json body");
    co_return;
  }
  if (kind.empty() || apiKey.empty()) {
    co_await writeJSONError(ex, 400, "kind and api_key are required");
    co_return;
  }
  // The zero time and empty name are never shown or stored; only kind and base_url matter here.
  store::Provider p{"discover", "", kind, baseURL, kZeroTime};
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
  store::Provider p;
  std::string apiKey;
  // Returns nullopt once p and apiKey are filled in by reference, or a Reply that refuses the
  // request.
  auto work = [&]() -> std::optional<Reply> {
    auto got = d.store.GetProvider(id);
    if (!got) return failWith(404, got.error().message);
    p = std::move(*got);
    auto creds = d.store.ListProviderCredentials(id);
    if (!creds || creds->empty())
      return failWith(400, "no credentials configured for this provider");
    // Only the first credential in failover order is tried.
    auto key = d.accounting.decryptCredentialAPIKey(creds->front().ID);
    if (!key) return failWith(500, "decrypting credential failed");
    apiKey = std::move(*key);
    return std::nullopt;
  };
  if (auto refused = co_await onStore(d.storePool, work)) {
    co_await answer(ex, std::move(*refused));
    co_return;
  }
  // The decrypted key is moved into the call, so it is not kept after the store step.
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
  // False when the body is not a JSON object or any field has the wrong type, for example a
  // priority given as "5".
  bool readable = body && readText(*body, "label", label) && readText(*body, "api_key", apiKey) &&
                  readInt(*body, "priority", priority);
  // The label is validated before it is defaulted, so an empty label is checked as given.
  auto labelValid = store::ValidateFields({{"label", label, store::FieldRule::Name}});
  // An empty label becomes "credential", which then appears in the ID.
  if (label.empty()) label = "credential";
  Time t = now();
  store::ProviderCredential c;
  // For provider "acme" and label "Main Key", the ID is "acme-main-key-" followed by the creation
  // time in Unix nanoseconds.
  c.ID = providerID + "-" + slugID(label) + "-" + std::to_string(unixNanos(t));
  c.ProviderID = providerID;
  c.Label = label;
  c.Last4 = store::Last4OfKey(apiKey);
  c.Enabled = true;
  // An absent priority becomes 100; an explicit 0 is kept here and rewritten after the store call.
  c.Priority = priority.value_or(100);
  c.CreatedAt = t;
  c.UpdatedAt = t;
  std::optional<Result<vault::Sealed>> sealed;
  // Sealing is done only when the work below will reach the point where it reads `sealed`. Each
  // earlier refusal (unreadable body, empty key, invalid label) returns first, so *sealed is only
  // read when it was set.
  if (readable && !apiKey.empty() && labelValid) sealed = d.vault.Encrypt(apiKey);

  auto work = [&]() -> Reply {
    // Made before the provider lookup, so even a refused request triggers a catalogue reload.
    CatalogueChange change(d);
    // A missing provider answers 404 before any problem with the body is reported.
    if (auto got = d.store.GetProvider(providerID); !got) return failWith(404, got.error().message);
    if (!readable) return failWith(400, "invalid json body");
    if (apiKey.empty()) return failWith(400, "api_key is required");
    if (!labelValid) return failWith(400, labelValid.error().message);
    if (!*sealed) return failWith(500, "encrypting credential failed");
    const vault::Sealed& s = **sealed;
    if (auto st = d.store.AddProviderCredential(c, s.ciphertext, s.nonce, s.keyVersion); !st)
      return failWith(500, st.error().message);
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
    if (!cs) return failWith(500, cs.error().message);
    // Passing emptyAsArray makes a provider with no credentials list as [] and not as null.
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
      return failWith(404, st.error().message);
    return noContent();
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

// ---- models -------------------------------------------------------------------------

awaitable<void> createModel(AdminDeps d, http::Exchange& ex) {
  // The decode, required-field and field-rule checks run on the I/O thread; only the provider
  // lookup and the insert go to the store.
  auto body = co_await readAdminBody(ex);
  if (!body) co_return;
  CreateModelReq req;
  if (!decode(*body, req)) {
    co_await writeJSONError(ex, 400, "invalid json body");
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
    // A provider named in the body that does not exist is a 400, not a 404, because the path names
    // no provider.
    if (auto got = d.store.GetProvider(m.ProviderID); !got)
      return failWith(400, got.error().message);
    // Any insert failure is reported as a conflict.
    if (auto st = d.store.CreateModel(m); !st) return failWith(409, st.error().message);
    json::Writer w;
    writeModel(w, m);
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> listModels(AdminDeps d, http::Exchange& ex) {
  auto work = [&]() -> Reply {
    auto ms = d.store.ListModels();
    if (!ms) return failWith(500, ms.error().message);
    return okWith(200, listJSON("models", *ms, writeModel));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> deleteModel(AdminDeps d, http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto st = d.store.DeleteModel(id); !st) return failWith(404, st.error().message);
    return noContent();
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

// ---- projects -----------------------------------------------------------------------

awaitable<void> createProject(AdminDeps d, http::Exchange& ex) {
  auto body = co_await readAdminBody(ex);
  if (!body) co_return;
  store::Project p;
  if (!readText(*body, "id", p.ID) || !readText(*body, "name", p.Name) ||
      !readText(*body, "description", p.Description)) {
    co_await writeJSONError(ex, 400, "invalid json body");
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
  // The creation time is set after validation, just before the store step.
  p.CreatedAt = now();
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto st = d.store.CreateProject(p); !st) return failWith(409, st.error().message);
    json::Writer w;
    writeProject(w, p);
    return okWith(201, w.take());
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> listProjects(AdminDeps d, http::Exchange& ex) {
  auto work = [&]() -> Reply {
    auto ps = d.store.ListProjects();
    if (!ps) return failWith(500, ps.error().message);
    return okWith(200, listJSON("projects", *ps, writeProject));
  };
  co_await answer(ex, co_await onStore(d.storePool, work));
}

awaitable<void> addProjectCredential(AdminDeps d, http::Exchange& ex) {
  std::string projectID = ex.pathValue("id");
  auto body = co_await readAdminBody(ex);
  if (!body) co_return;
  std::string credentialID;
  if (!readText(*body, "credential_id", credentialID)) {
    co_await writeJSONError(ex, 400, "invalid json body");
    co_return;
  }
  if (credentialID.empty()) {
    co_await writeJSONError(ex, 400, "credential_id is required");
    co_return;
  }
  // The credential must exist, or the answer is 400; the project is not looked up first, and any
  // failure of the link itself answers 500.
  auto work = [&]() -> Reply {
    CatalogueChange change(d);
    if (auto got = d.store.GetProviderCredential(credentialID); !got)
      return failWith(400, got.error().message);
    if (auto st = d.store.AddProjectCredential(projectID, credentialID); !st)
      return failWith(500, st.error().message);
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

// Each route's lambda keeps its own copy of `d`. AdminDeps holds references, so the server parts
// they point to must outlive the router.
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

}  // namespace zanto::server
