// Providers, credentials, projects and models.

#include <algorithm>
#include <limits>

#include "common/strings.hpp"
#include "store/sql_store.hpp"

namespace zanto::store {

using db::Row;
using db::Value;

namespace {

constexpr std::string_view kProviderCols = "id, name, kind, base_url, created_at";
constexpr std::string_view kCredentialCols =
    "id, provider_id, label, last4, enabled, priority, created_at, updated_at";
constexpr std::string_view kModelCols =
    "id, provider_id, upstream_model_id, display_name, enabled, failover_max_attempts, created_at";

std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// Rows written by other tools may hold wider numbers than the records carry:
// held at the ends rather than wrapped, so a priority meant last stays last.
int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

Provider readProvider(const Row& r) {
  return {r.str(0), r.str(1), r.str(2), r.str(3), parseTime(r.text(4))};
}

ProviderCredential readCredential(const Row& r) {
  return {r.str(0),
          r.str(1),
          r.str(2),
          r.str(3),
          r.flag(4),
          clampInt(r.int64(5)),
          parseTime(r.text(6)),
          parseTime(r.text(7))};
}

Model readModel(const Row& r) {
  return {r.str(0),
          r.str(1),
          r.str(2),
          r.str(3),
          r.flag(4),
          clampInt(r.int64(5)),
          parseTime(r.text(6))};
}

// Runs a single-row select; "found" tells whether a row came back.
template <class T, class Read>
Result<bool> selectOne(db::Database& d, const std::string& sql, std::initializer_list<Value> args,
                       T& out, Read read) {
  bool found = false;
  auto st = d.query(sql, args, [&](const Row& r) {
    if (!found) out = read(r);
    found = true;
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

}  // namespace

sqlStore::~sqlStore() = default;

Status sqlStore::Close() {
  db_->close();
  return ok();
}

// ---- providers --------------------------------------------------------------

Status sqlStore::CreateProvider(const Provider& p) {
  static const Sql kSql(
      "INSERT INTO providers (id, name, kind, base_url, created_at) VALUES (?, ?, ?, ?, ?)");
  auto n = db_->exec(q(kSql), {p.ID, p.Name, p.Kind, p.BaseURL, storedTimeOrNow(p.CreatedAt)});
  if (!n) return wrap("creating provider " + quote(p.ID), n.error());
  return ok();
}

Result<std::vector<Provider>> sqlStore::ListProviders() {
  static const Sql kSql(cat("SELECT ", kProviderCols, " FROM providers ORDER BY created_at"));
  std::vector<Provider> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.push_back(readProvider(r)); });
  if (!st) return wrap("listing providers", st.error());
  return out;
}

Status sqlStore::deleteByID(const Sql& sql, const std::string& id, std::string_view what) {
  auto n = db_->exec(q(sql), {id});
  if (!n) return wrap("deleting " + std::string(what) + " " + quote(id), n.error());
  if (*n == 0)
    return fail(std::string(what) + " " + quote(id) + " does not exist", ErrorCode::NotFound);
  return ok();
}

Result<Provider> sqlStore::GetProvider(const std::string& id) {
  static const Sql kSql(cat("SELECT ", kProviderCols, " FROM providers WHERE id = ?"));
  Provider p;
  auto found = selectOne(*db_, q(kSql), {id}, p, readProvider);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("provider " + quote(id) + " does not exist", ErrorCode::NotFound);
  return p;
}

Status sqlStore::DeleteProvider(const std::string& id) {
  static const Sql kSql("DELETE FROM providers WHERE id = ?");
  return deleteByID(kSql, id, "provider");
}

// The legacy secret and the default credential, on one connection; the
// caller holds the transaction.
Status sqlStore::writeProviderSecret(db::Conn& c, const std::string& providerID,
                                     std::string_view ciphertext, std::string_view nonce,
                                     int keyVersion, const std::string& last4) {
  static const Sql kSecret(
      "INSERT INTO provider_secrets (provider_id, ciphertext, nonce, key_version, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (provider_id) DO UPDATE SET "
      "ciphertext = excluded.ciphertext, nonce = excluded.nonce, "
      "key_version = excluded.key_version, updated_at = excluded.updated_at");
  // label, enabled, priority and created_at of an existing default credential
  // belong to the administrator and stay; an empty last4 keeps the known one.
  static const Sql kDefault(
      "INSERT INTO provider_credentials (id, provider_id, label, last4, ciphertext, nonce, "
      "key_version, enabled, priority, created_at, updated_at) "
      "VALUES (?, ?, 'default', ?, ?, ?, ?, 1, 100, ?, ?) ON CONFLICT (id) DO UPDATE SET "
      "last4 = CASE WHEN excluded.last4 <> '' THEN excluded.last4 "
      "ELSE provider_credentials.last4 END, "
      "ciphertext = excluded.ciphertext, nonce = excluded.nonce, "
      "key_version = excluded.key_version, updated_at = excluded.updated_at");

  auto n = c.exec(q(kSecret), {providerID, Value::bytes(ciphertext), Value::bytes(nonce),
                               keyVersion, nowUTC()});
  if (!n) return wrap("storing provider secret for " + quote(providerID), n.error());

  std::string now = nowUTC();
  n = c.exec(q(kDefault), {defaultCredentialID(providerID), providerID, last4,
                           Value::bytes(ciphertext), Value::bytes(nonce), keyVersion, now, now});
  if (!n) return wrap("storing default provider credential for " + quote(providerID), n.error());
  return ok();
}

// Both rows or neither: a legacy secret without its default credential would
// leave the provider with a key the proxy never uses.
Status sqlStore::SetProviderSecret(const std::string& providerID, std::string_view ciphertext,
                                   std::string_view nonce, int keyVersion,
                                   const std::string& last4) {
  auto tx = db_->begin();
  if (!tx) return wrap("storing provider secret for " + quote(providerID), tx.error());
  if (auto st = writeProviderSecret(tx->conn(), providerID, ciphertext, nonce, keyVersion, last4);
      !st)
    return st;
  if (auto st = tx->commit(); !st)
    return wrap("storing provider secret for " + quote(providerID), st.error());
  return ok();
}

Status sqlStore::CreateProviderWithSecret(const Provider& p, std::string_view ciphertext,
                                          std::string_view nonce, int keyVersion,
                                          const std::string& last4) {
  static const Sql kSql(
      "INSERT INTO providers (id, name, kind, base_url, created_at) VALUES (?, ?, ?, ?, ?)");
  auto tx = db_->begin();
  if (!tx) return wrap("creating provider " + quote(p.ID), tx.error());
  auto n = tx->conn().exec(q(kSql), {p.ID, p.Name, p.Kind, p.BaseURL, storedTimeOrNow(p.CreatedAt)});
  if (!n) return wrap("creating provider " + quote(p.ID), n.error());
  if (auto st = writeProviderSecret(tx->conn(), p.ID, ciphertext, nonce, keyVersion, last4); !st)
    return st;
  if (auto st = tx->commit(); !st) return wrap("creating provider " + quote(p.ID), st.error());
  return ok();
}

Result<ProviderSecret> sqlStore::GetProviderSecret(const std::string& providerID) {
  static const Sql kSql(
      "SELECT provider_id, ciphertext, nonce, key_version, updated_at FROM provider_secrets "
      "WHERE provider_id = ?");
  ProviderSecret s;
  auto found = selectOne(*db_, q(kSql), {providerID}, s, [](const Row& r) {
    return ProviderSecret{r.str(0), r.bytes(1), r.bytes(2), static_cast<int>(r.int64(3)),
                          parseTime(r.text(4))};
  });
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return fail("provider secret for " + quote(providerID) + " does not exist",
                ErrorCode::NotFound);
  return s;
}

// ---- credentials ------------------------------------------------------------

Status sqlStore::AddProviderCredential(const ProviderCredential& c, std::string_view ciphertext,
                                       std::string_view nonce, int keyVersion) {
  static const Sql kSql(
      "INSERT INTO provider_credentials (id, provider_id, label, last4, ciphertext, nonce, "
      "key_version, enabled, priority, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::string created = storedTimeOrNow(c.CreatedAt);
  std::string updated = isZero(c.UpdatedAt) ? created : formatRFC3339Nano(c.UpdatedAt);
  // A record without a creation time is a fresh one and counts as enabled.
  bool enabled = c.Enabled || isZero(c.CreatedAt);
  int priority = c.Priority == 0 ? 100 : c.Priority;
  auto n =
      db_->exec(q(kSql), {c.ID, c.ProviderID, c.Label, c.Last4, Value::bytes(ciphertext),
                          Value::bytes(nonce), keyVersion, enabled, priority, created, updated});
  if (!n) return wrap("adding provider credential " + quote(c.ID), n.error());
  return ok();
}

Result<std::vector<ProviderCredential>> sqlStore::ListProviderCredentials(
    const std::string& providerID) {
  static const Sql kSql(cat("SELECT ", kCredentialCols,
                            " FROM provider_credentials WHERE provider_id = ? AND enabled = 1 "
                            "ORDER BY priority ASC, created_at ASC"));
  std::vector<ProviderCredential> out;
  auto st =
      db_->query(q(kSql), {providerID}, [&](const Row& r) { out.push_back(readCredential(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<SealedCredential>> sqlStore::ListEnabledCredentialsSealed() {
  static const Sql kSql(cat("SELECT ", kCredentialCols,
                            ", ciphertext, nonce, key_version FROM provider_credentials "
                            "WHERE enabled = 1 AND provider_id IN (SELECT id FROM providers) "
                            "ORDER BY provider_id, priority ASC, created_at ASC"));
  std::vector<SealedCredential> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) {
    out.push_back(
        {readCredential(r), SealedSecret{r.bytes(8), r.bytes(9), static_cast<int>(r.int64(10))}});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<ProviderCredential>> sqlStore::ListProviderCredentialsAdmin(
    const std::string& providerID) {
  static const Sql kSql(cat("SELECT ", kCredentialCols,
                            " FROM provider_credentials WHERE provider_id = ? "
                            "ORDER BY priority ASC, created_at ASC"));
  std::vector<ProviderCredential> out;
  auto st =
      db_->query(q(kSql), {providerID}, [&](const Row& r) { out.push_back(readCredential(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<ProviderCredential> sqlStore::GetProviderCredential(const std::string& id) {
  static const Sql kSql(cat("SELECT ", kCredentialCols, " FROM provider_credentials WHERE id = ?"));
  ProviderCredential c;
  auto found = selectOne(*db_, q(kSql), {id}, c, readCredential);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return fail("provider credential " + quote(id) + " does not exist", ErrorCode::NotFound);
  return c;
}

Result<SealedSecret> sqlStore::GetProviderCredentialSecret(const std::string& id) {
  static const Sql kSql(
      "SELECT ciphertext, nonce, key_version FROM provider_credentials WHERE id = ?");
  SealedSecret s;
  auto found = selectOne(*db_, q(kSql), {id}, s, [](const Row& r) {
    return SealedSecret{r.bytes(0), r.bytes(1), static_cast<int>(r.int64(2))};
  });
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return fail("provider credential " + quote(id) + " does not exist", ErrorCode::NotFound);
  return s;
}

Status sqlStore::DeleteProviderCredential(const std::string& providerID, const std::string& id) {
  static const Sql kSql("DELETE FROM provider_credentials WHERE id = ? AND provider_id = ?");
  auto n = db_->exec(q(kSql), {id, providerID});
  if (!n) return wrap("deleting credential " + quote(id), n.error());
  if (*n == 0) return fail("credential " + quote(id) + " does not exist", ErrorCode::NotFound);
  return ok();
}

Status sqlStore::SetProviderCredentialEnabled(const std::string& id, bool enabled) {
  static const Sql kSql("UPDATE provider_credentials SET enabled = ? WHERE id = ?");
  auto n = db_->exec(q(kSql), {enabled, id});
  if (!n) return wrap("updating credential " + quote(id), n.error());
  if (*n == 0) return fail("credential " + quote(id) + " does not exist", ErrorCode::NotFound);
  return ok();
}

// ---- projects ---------------------------------------------------------------

Status sqlStore::CreateProject(const Project& p) {
  static const Sql kSql(
      "INSERT INTO projects (id, name, description, created_at) VALUES (?, ?, ?, ?)");
  auto n = db_->exec(q(kSql), {p.ID, p.Name, p.Description, storedTimeOrNow(p.CreatedAt)});
  if (!n) return wrap("creating project " + quote(p.ID), n.error());
  return ok();
}

Result<std::vector<Project>> sqlStore::ListProjects() {
  static const Sql kSql(
      "SELECT id, name, description, created_at FROM projects ORDER BY created_at");
  std::vector<Project> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) {
    out.push_back({r.str(0), r.str(1), r.str(2), parseTime(r.text(3))});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status sqlStore::AddProjectCredential(const std::string& projectID,
                                      const std::string& credentialID) {
  static const Sql kSql(
      "INSERT INTO project_credentials (project_id, credential_id) VALUES (?, ?)");
  auto n = db_->exec(q(kSql), {projectID, credentialID});
  if (!n)
    return wrap("linking credential " + quote(credentialID) + " to project " + quote(projectID),
                n.error());
  return ok();
}

Result<std::vector<std::string>> sqlStore::ListProjectCredentialIDs(const std::string& projectID) {
  static const Sql kSql(
      "SELECT credential_id FROM project_credentials WHERE project_id = ? ORDER BY credential_id");
  std::vector<std::string> out;
  auto st = db_->query(q(kSql), {projectID}, [&](const Row& r) { out.push_back(r.str(0)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> sqlStore::ListAllProjectCredentials() {
  static const Sql kSql(
      "SELECT project_id, credential_id FROM project_credentials "
      "WHERE project_id IN (SELECT id FROM projects) ORDER BY project_id, credential_id");
  std::vector<std::pair<std::string, std::string>> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.emplace_back(r.str(0), r.str(1)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- models -----------------------------------------------------------------

Status sqlStore::CreateModel(const Model& m) {
  static const Sql kSql(
      "INSERT INTO models (id, provider_id, upstream_model_id, display_name, enabled, "
      "failover_max_attempts, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  int attempts = m.EffectiveFailoverAttempts();
  auto n = db_->exec(q(kSql), {m.ID, m.ProviderID, m.UpstreamModelID, m.DisplayName, m.Enabled,
                               attempts, storedTimeOrNow(m.CreatedAt)});
  if (!n) return wrap("creating model " + quote(m.ID), n.error());
  return ok();
}

Result<std::vector<Model>> sqlStore::ListModels() {
  static const Sql kSql(cat("SELECT ", kModelCols, " FROM models ORDER BY created_at, id"));
  std::vector<Model> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.push_back(readModel(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<Model> sqlStore::ResolveModel(const std::string& name) {
  auto models = ListModels();
  if (!models) return std::unexpected(models.error());
  return resolveModel(*models, name);
}

Status sqlStore::DeleteModel(const std::string& id) {
  static const Sql kSql("DELETE FROM models WHERE id = ?");
  return deleteByID(kSql, id, "model");
}

Result<Model> sqlStore::GetModel(const std::string& id) {
  static const Sql kSql(cat("SELECT ", kModelCols, " FROM models WHERE id = ?"));
  Model m;
  auto found = selectOne(*db_, q(kSql), {id}, m, readModel);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("model " + quote(id) + " does not exist", ErrorCode::NotFound);
  return m;
}

Status sqlStore::SetModelEnabled(const std::string& id, bool enabled) {
  static const Sql kSql("UPDATE models SET enabled = ? WHERE id = ?");
  auto n = db_->exec(q(kSql), {enabled, id});
  if (!n) return wrap("updating model " + quote(id), n.error());
  if (*n == 0) return fail("model " + quote(id) + " does not exist", ErrorCode::NotFound);
  return ok();
}

}  // namespace zanto::store
