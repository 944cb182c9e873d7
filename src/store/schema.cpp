// Opening a store: the schema of both dialects, the migrations that bring
// older databases up to date, and the opening sequences.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/strings.hpp"
#include "store/sql_store.hpp"

namespace zanto::store {
namespace {

// One text for both dialects; only these three type names differ.
constexpr std::string_view kSchemaTemplate = R"SQL(
CREATE TABLE IF NOT EXISTS providers (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  base_url TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_secrets (
  provider_id TEXT NOT NULL PRIMARY KEY REFERENCES providers(id) ON DELETE CASCADE,
  ciphertext @BINARY@ NOT NULL,
  nonce @BINARY@ NOT NULL,
  key_version INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_credentials (
  id TEXT NOT NULL PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  last4 TEXT NOT NULL DEFAULT '',
  ciphertext @BINARY@ NOT NULL,
  nonce @BINARY@ NOT NULL,
  key_version INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  priority INTEGER NOT NULL DEFAULT 100,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_provider_credentials_provider
  ON provider_credentials(provider_id, priority, created_at);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_credentials (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  credential_id TEXT NOT NULL REFERENCES provider_credentials(id) ON DELETE CASCADE,
  PRIMARY KEY (project_id, credential_id)
);
CREATE TABLE IF NOT EXISTS models (
  id TEXT NOT NULL PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  upstream_model_id TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 0,
  failover_max_attempts INTEGER NOT NULL DEFAULT 3,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS consumers (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'agent',
  project_id TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  owner_issuer TEXT NOT NULL DEFAULT '',
  owner_subject TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS consumer_keys (
  hash TEXT NOT NULL PRIMARY KEY,
  consumer_id TEXT NOT NULL REFERENCES consumers(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS admin_keys (
  hash TEXT NOT NULL PRIMARY KEY,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS quotas (
  consumer_id TEXT NOT NULL PRIMARY KEY REFERENCES consumers(id) ON DELETE CASCADE,
  "window" TEXT NOT NULL DEFAULT 'month',
  max_tokens @COUNTER@,
  max_requests @COUNTER@,
  requests_per_minute @COUNTER@,
  tokens_per_minute @COUNTER@,
  max_in_flight @COUNTER@
);
CREATE TABLE IF NOT EXISTS project_limits (
  project_id TEXT NOT NULL PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  requests_per_minute @COUNTER@,
  tokens_per_minute @COUNTER@,
  max_in_flight @COUNTER@
);
CREATE TABLE IF NOT EXISTS usage_events (
  id @EVENT_NUMBER@,
  ts TEXT NOT NULL,
  consumer_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  credential_id TEXT NOT NULL DEFAULT '',
  prompt_tokens @COUNTER@ NOT NULL DEFAULT 0,
  completion_tokens @COUNTER@ NOT NULL DEFAULT 0,
  total_tokens @COUNTER@ NOT NULL DEFAULT 0,
  cache TEXT NOT NULL DEFAULT 'MISS',
  tokens_saved @COUNTER@ NOT NULL DEFAULT 0,
  latency_ms @COUNTER@ NOT NULL DEFAULT 0,
  verdict TEXT NOT NULL,
  blocked_reason TEXT NOT NULL DEFAULT '',
  request_id TEXT NOT NULL DEFAULT '',
  cache_read_tokens @COUNTER@,
  cache_write_tokens @COUNTER@,
  cache_write_1h_tokens @COUNTER@,
  session_id TEXT
);
CREATE TABLE IF NOT EXISTS usage_rollups (
  consumer_id TEXT NOT NULL,
  window_start TEXT NOT NULL,
  tokens_used @COUNTER@ NOT NULL DEFAULT 0,
  requests_used @COUNTER@ NOT NULL DEFAULT 0,
  cache_hits @COUNTER@ NOT NULL DEFAULT 0,
  tokens_saved @COUNTER@ NOT NULL DEFAULT 0,
  PRIMARY KEY (consumer_id, window_start)
);
CREATE TABLE IF NOT EXISTS credential_rollups (
  credential_id TEXT NOT NULL,
  window_start TEXT NOT NULL,
  tokens_used @COUNTER@ NOT NULL DEFAULT 0,
  requests_used @COUNTER@ NOT NULL DEFAULT 0,
  errors @COUNTER@ NOT NULL DEFAULT 0,
  tokens_saved @COUNTER@ NOT NULL DEFAULT 0,
  PRIMARY KEY (credential_id, window_start)
);
CREATE TABLE IF NOT EXISTS cache_entries (
  cache_key TEXT NOT NULL PRIMARY KEY,
  consumer_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  response_json @BINARY@ NOT NULL,
  prompt_tokens @COUNTER@ NOT NULL DEFAULT 0,
  completion_tokens @COUNTER@ NOT NULL DEFAULT 0,
  hit_count @COUNTER@ NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_events_consumer_ts ON usage_events(consumer_id, ts);
CREATE INDEX IF NOT EXISTS idx_cache_entries_consumer ON cache_entries(consumer_id);
CREATE INDEX IF NOT EXISTS idx_models_provider ON models(provider_id);
)SQL";

std::string fillSchema(std::string_view text, std::string_view binary, std::string_view counter,
                       std::string_view eventNumber) {
  std::string out(text);
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (size_t pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos)) {
      out.replace(pos, from.size(), to);
      pos += to.size();
    }
  };
  replaceAll("@BINARY@", binary);
  replaceAll("@COUNTER@", counter);
  replaceAll("@EVENT_NUMBER@", eventNumber);
  return out;
}

// Columns added after the first release. On a database that already has a
// column its statement fails, which is expected and ignored.
constexpr std::string_view kColumnAdditions[] = {
    "ALTER TABLE consumers ADD COLUMN kind TEXT NOT NULL DEFAULT 'agent'",
    "ALTER TABLE consumers ADD COLUMN project_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE usage_events ADD COLUMN credential_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE models ADD COLUMN failover_max_attempts INTEGER NOT NULL DEFAULT 3",
    "ALTER TABLE consumers ADD COLUMN owner_issuer TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE consumers ADD COLUMN owner_subject TEXT NOT NULL DEFAULT ''",
    // Null on older rows: their cache use and session were never recorded.
    "ALTER TABLE usage_events ADD COLUMN cache_read_tokens @COUNTER@",
    "ALTER TABLE usage_events ADD COLUMN cache_write_tokens @COUNTER@",
    "ALTER TABLE usage_events ADD COLUMN cache_write_1h_tokens @COUNTER@",
    "ALTER TABLE usage_events ADD COLUMN session_id TEXT",
    // Null: no per-minute or concurrency limit.
    "ALTER TABLE quotas ADD COLUMN requests_per_minute @COUNTER@",
    "ALTER TABLE quotas ADD COLUMN tokens_per_minute @COUNTER@",
    "ALTER TABLE quotas ADD COLUMN max_in_flight @COUNTER@",
    // Null on older rows and unpriced requests: their cost is unknown.
    "ALTER TABLE usage_events ADD COLUMN cost_micros @COUNTER@",
    "ALTER TABLE usage_events ADD COLUMN price_source TEXT",
    "ALTER TABLE usage_rollups ADD COLUMN cost_micros @COUNTER@ NOT NULL DEFAULT 0",
    "ALTER TABLE credential_rollups ADD COLUMN cost_micros @COUNTER@ NOT NULL DEFAULT 0",
};

// Tables added after the first release; created on every opening.
constexpr std::string_view kLaterTables = R"SQL(
CREATE TABLE IF NOT EXISTS model_prices (
  model_id TEXT NOT NULL PRIMARY KEY REFERENCES models(id) ON DELETE CASCADE,
  input_micros @COUNTER@ NOT NULL,
  output_micros @COUNTER@ NOT NULL,
  cache_read_micros @COUNTER@,
  cache_write_micros @COUNTER@,
  cache_write_1h_micros @COUNTER@,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS budgets (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  amount_micros @COUNTER@ NOT NULL,
  period TEXT NOT NULL,
  soft_percent INTEGER NOT NULL DEFAULT 80,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (scope, id)
);
CREATE TABLE IF NOT EXISTS allowance_leases (
  lease_key TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  amount @COUNTER@ NOT NULL,
  expires_ms @COUNTER@ NOT NULL,
  PRIMARY KEY (lease_key, instance_id)
);
)SQL";

// Needs usage_events.credential_id, which older databases gain only above.
constexpr std::string_view kCredentialIndex =
    "CREATE INDEX IF NOT EXISTS idx_usage_events_credential ON usage_events(credential_id, ts)";

// Serves the sessions report; needs usage_events.session_id, added above.
constexpr std::string_view kSessionIndex =
    "CREATE INDEX IF NOT EXISTS idx_usage_events_session ON usage_events(consumer_id, "
    "session_id) WHERE session_id IS NOT NULL";

// One personal consumer per person; needs the owner columns added above.
constexpr std::string_view kOwnerIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_consumers_owner ON consumers(owner_issuer, "
    "owner_subject) WHERE owner_subject <> ''";

// Serialises schema work of gateways opening one PostgreSQL database at once
// (concurrent CREATE … IF NOT EXISTS can otherwise collide in the catalogue).
// The value is arbitrary; it only has to be the same in every process.
constexpr int64_t kSchemaLockKey = 0x7a616e746f736368;  // "zantosch"

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The directory part of a path, cleaned: "." for a bare file name.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// Creates dir and its missing parents with mode 0755 (less the umask).
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + dir + ": not a directory");
  }
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + dir + ": " + lowerFirst(std::strerror(err)));
  }
  return ok();
}

// Holds PostgreSQL's session advisory lock for the schema work; a lock that
// cannot be released dies with its connection.
class SchemaLock {
 public:
  explicit SchemaLock(db::Conn& conn) : conn_(conn) {}
  Status lock() {
    auto st = conn_.execScript("SELECT pg_advisory_lock(" + std::to_string(kSchemaLockKey) + ")");
    held_ = st.has_value();
    return st;
  }
  ~SchemaLock() {
    if (held_ &&
        !conn_.execScript("SELECT pg_advisory_unlock(" + std::to_string(kSchemaLockKey) + ")"))
      conn_.discard();
  }

 private:
  db::Conn& conn_;
  bool held_ = false;
};

// PostgreSQL only: a counter that every change of a table the gateways keep
// in memory moves, so each gateway on the database notices changes made
// elsewhere (another gateway, the CLI) by reading one row. Row 2 counts the
// writes of usage rollups the same way, so the quota counters are read again
// only when the rollups moved.
constexpr std::string_view kPostgresChangeCounter = R"SQL(
CREATE TABLE IF NOT EXISTS catalogue_version (
  id INTEGER NOT NULL PRIMARY KEY,
  version BIGINT NOT NULL
);
INSERT INTO catalogue_version (id, version) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;
INSERT INTO catalogue_version (id, version) VALUES (2, 0) ON CONFLICT (id) DO NOTHING;
CREATE OR REPLACE FUNCTION zanto_catalogue_changed() RETURNS trigger AS $$
BEGIN
  UPDATE catalogue_version SET version = version + 1 WHERE id = 1;
  PERFORM pg_notify('zanto_catalogue', '');
  RETURN NULL;
END
$$ LANGUAGE plpgsql;
CREATE OR REPLACE FUNCTION zanto_rollups_changed() RETURNS trigger AS $$
BEGIN
  UPDATE catalogue_version SET version = version + 1 WHERE id = 2;
  RETURN NULL;
END
$$ LANGUAGE plpgsql;
DROP TRIGGER IF EXISTS zanto_rollups_changed ON usage_rollups;
CREATE TRIGGER zanto_rollups_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON usage_rollups
  FOR EACH STATEMENT EXECUTE FUNCTION zanto_rollups_changed();
)SQL";

constexpr std::string_view kCatalogueTables[] = {
    "providers", "provider_secrets", "provider_credentials", "projects", "project_credentials",
    "models",    "consumers",        "consumer_keys",        "quotas",   "project_limits",
    "model_prices", "budgets"};

std::string postgresChangeCounter() {
  std::string out(kPostgresChangeCounter);
  for (auto t : kCatalogueTables) {
    std::string table(t);
    out += "DROP TRIGGER IF EXISTS zanto_catalogue_changed ON " + table + ";\n";
    out +=
        "CREATE TRIGGER zanto_catalogue_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON " +
        table + " FOR EACH STATEMENT EXECUTE FUNCTION zanto_catalogue_changed();\n";
  }
  return out;
}

// A text of the schema or its migrations in the dialect's type names.
std::string inDialect(std::string_view text, std::string_view dialect) {
  return dialect == "postgres"
             ? fillSchema(text, "BYTEA", "BIGINT", "BIGSERIAL PRIMARY KEY")
             : fillSchema(text, "BLOB", "INTEGER", "INTEGER PRIMARY KEY AUTOINCREMENT");
}

const std::string& schemaText(std::string_view dialect) {
  static const std::string sqlite = inDialect(kSchemaTemplate, "sqlite");
  static const std::string postgres = inDialect(kSchemaTemplate, "postgres");
  return dialect == "postgres" ? postgres : sqlite;
}

}  // namespace

Status migrateProviderSecretsToCredentials(db::Conn& conn, std::string_view dialect) {
  static const Sql kSelect(
      "SELECT s.provider_id, s.ciphertext, s.nonce, s.key_version, s.updated_at "
      "FROM provider_secrets s WHERE NOT EXISTS "
      "(SELECT 1 FROM provider_credentials c WHERE c.provider_id = s.provider_id)");
  static const Sql kInsert(
      "INSERT INTO provider_credentials (id, provider_id, label, last4, ciphertext, nonce, "
      "key_version, enabled, priority, created_at, updated_at) "
      "VALUES (?, ?, 'default', '', ?, ?, ?, 1, 100, ?, ?)");
  const bool pg = dialect == "postgres";

  struct Legacy {
    std::string providerID, ciphertext, nonce, updatedAt;
    int64_t keyVersion;
  };
  // The whole result is read before anything is written.
  std::vector<Legacy> rows;
  auto st = conn.query(kSelect.in(pg), {}, [&](const db::Row& r) {
    rows.push_back({r.str(0), r.bytes(1), r.bytes(2), r.str(4), r.int64(3)});
  });
  if (!st) return wrap("listing provider_secrets for migration", st.error());

  for (const auto& s : rows) {
    std::string id = defaultCredentialID(s.providerID);
    auto n = conn.exec(kInsert.in(pg),
                       {id, s.providerID, db::Value::bytes(s.ciphertext), db::Value::bytes(s.nonce),
                        s.keyVersion, s.updatedAt, s.updatedAt});
    if (!n) return wrap("migrating provider secret for " + quote(s.providerID), n.error());
  }
  return ok();
}

Status runMigrations(db::Conn& conn, std::string_view dialect) {
  // Each runs on its own, outside any transaction, so an expected failure
  // leaves nothing behind.
  for (auto stmt : kColumnAdditions) (void)conn.execScript(inDialect(stmt, dialect));
  if (auto st = conn.execScript(inDialect(kLaterTables, dialect)); !st) return st;
  if (auto st = conn.execScript(std::string(kCredentialIndex)); !st) return st;
  if (auto st = conn.execScript(std::string(kSessionIndex)); !st) return st;
  if (auto st = conn.execScript(std::string(kOwnerIndex)); !st) return st;
  return migrateProviderSecretsToCredentials(conn, dialect);
}

Result<std::unique_ptr<Store>> newSQLite(const std::string& path) {
  if (path.empty()) return fail("store.path is required when store.driver is sqlite");
  std::string dir = dirOf(path);
  if (dir != ".") {
    if (auto st = mkdirAll(dir); !st)
      return wrap("creating store directory " + quote(dir), st.error());
  }
  auto database = db::openSQLite(path);
  if (!database) return wrap("opening store " + quote(path), database.error());
  {
    auto lease = (*database)->acquire();
    if (!lease) return wrap("enabling foreign keys", lease.error());
    db::Conn& conn = **lease;
    if (auto st = conn.execScript("PRAGMA foreign_keys = ON"); !st)
      return wrap("enabling foreign keys", st.error());
    if (auto st = conn.execScript(schemaText("sqlite")); !st)
      return wrap("initializing schema", st.error());
    if (auto st = runMigrations(conn, "sqlite"); !st)
      return wrap("running store migrations", st.error());
  }
  return std::make_unique<sqlStore>(std::move(*database), "sqlite");
}

Result<std::unique_ptr<Store>> newPostgres(const std::string& dsn) {
  if (dsn.empty()) return fail("store.dsn is required when store.driver is postgres");
  auto database = db::openPostgres(dsn);
  if (!database) return wrap("opening postgres store", database.error());
  {
    // Connecting is the ping; the connection then stays in the pool.
    auto lease = (*database)->acquire();
    if (!lease) return wrap("pinging postgres store", lease.error());
    db::Conn& conn = **lease;
    SchemaLock lock(conn);
    if (auto st = lock.lock(); !st) return wrap("initializing postgres schema", st.error());
    if (auto st = conn.execScript(schemaText("postgres")); !st)
      return wrap("initializing postgres schema", st.error());
    if (auto st = runMigrations(conn, "postgres"); !st)
      return wrap("running store migrations", st.error());
    if (auto st = conn.execScript(postgresChangeCounter()); !st)
      return wrap("initializing postgres schema", st.error());
  }
  return std::make_unique<sqlStore>(std::move(*database), "postgres");
}

Result<std::unique_ptr<Store>> Open(const std::string& driver, const std::string& path,
                                    const std::string& dsn) {
  if (driver == "sqlite") return newSQLite(path);
  if (driver == "postgres") return newPostgres(dsn);
  return fail("unsupported store driver " + quote(driver) + " (use \"sqlite\" or \"postgres\")");
}

}  // namespace zanto::store
