// Consumers, consumer and admin keys, quotas.

#include "common/strings.hpp"
#include "store/sql_store.hpp"

namespace zanto::store {

using db::Row;
using db::Value;

namespace {

// The columns readConsumer reads, in its order.
#define CONSUMER_COLUMNS \
  "id, name, kind, project_id, enabled, created_at, owner_issuer, owner_subject"

Consumer readConsumer(const Row& r) {
  Consumer c{r.str(0), r.str(1), r.str(2), r.str(3), r.flag(4), parseTime(r.text(5)),
             r.str(6), r.str(7)};
  if (c.Kind.empty()) c.Kind = "agent";
  return c;
}

std::optional<int64_t> optionalInt(const Row& r, int col) {
  if (r.isNull(col)) return std::nullopt;
  return r.int64(col);
}

Value optionalValue(const std::optional<int64_t>& v) {
  return v ? Value(*v) : Value();
}

// hash, consumer_id, label, created_at, revoked_at
ConsumerKeyMeta readKeyMeta(const Row& r) {
  return {r.str(0), r.str(1), r.str(2), parseTime(r.text(3)), !r.isNull(4) && !r.text(4).empty()};
}

// requests_per_minute, tokens_per_minute, max_in_flight from column `first`.
RateLimits readRateLimits(const Row& r, int first) {
  return {optionalInt(r, first), optionalInt(r, first + 1), optionalInt(r, first + 2)};
}

#define QUOTA_COLUMNS                                                                           \
  "consumer_id, \"window\", max_tokens, max_requests, requests_per_minute, tokens_per_minute, " \
  "max_in_flight"

Quota readQuota(const Row& r) {
  return {r.str(0), r.str(1), optionalInt(r, 2), optionalInt(r, 3), readRateLimits(r, 4)};
}

}  // namespace

// ---- consumers --------------------------------------------------------------

Status sqlStore::CreateConsumer(const Consumer& c) {
  static const Sql kSql("INSERT INTO consumers (" CONSUMER_COLUMNS
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  std::string_view kind = c.Kind.empty() ? std::string_view("agent") : std::string_view(c.Kind);
  if (auto st = ValidateConsumerKind(kind); !st) return st;
  // A record without a creation time is a fresh one and counts as enabled.
  bool enabled = c.Enabled || isZero(c.CreatedAt);
  auto n = db_->exec(q(kSql), {c.ID, c.Name, kind, c.ProjectID, enabled,
                               storedTimeOrNow(c.CreatedAt), c.OwnerIssuer, c.OwnerSubject});
  if (!n) return wrap("creating consumer " + quote(c.ID), n.error());
  return ok();
}

Result<std::vector<Consumer>> sqlStore::ListConsumers() {
  static const Sql kSql("SELECT " CONSUMER_COLUMNS " FROM consumers ORDER BY created_at");
  std::vector<Consumer> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.push_back(readConsumer(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<Consumer> sqlStore::GetConsumer(const std::string& id) {
  static const Sql kSql("SELECT " CONSUMER_COLUMNS " FROM consumers WHERE id = ?");
  Consumer c;
  bool found = false;
  auto st = db_->query(q(kSql), {id}, [&](const Row& r) {
    c = readConsumer(r);
    found = true;
  });
  if (!st) return std::unexpected(st.error());
  if (!found) return fail("consumer " + quote(id) + " does not exist", ErrorCode::NotFound);
  return c;
}

Status sqlStore::UpdateConsumer(const Consumer& c) {
  static const Sql kSql(
      "UPDATE consumers SET name = ?, kind = ?, project_id = ?, enabled = ? WHERE id = ?");
  if (auto st = ValidateConsumerKind(c.Kind); !st) return st;
  auto n = db_->exec(q(kSql), {c.Name, c.Kind, c.ProjectID, c.Enabled, c.ID});
  if (!n) return wrap("updating consumer " + quote(c.ID), n.error());
  if (*n == 0) return fail("consumer " + quote(c.ID) + " does not exist", ErrorCode::NotFound);
  return ok();
}

Result<std::optional<Consumer>> sqlStore::FindConsumerByOwner(const std::string& issuer,
                                                              const std::string& subject) {
  static const Sql kSql("SELECT " CONSUMER_COLUMNS
                        " FROM consumers WHERE owner_issuer = ? AND owner_subject = ?");
  std::optional<Consumer> out;
  // Nobody owns the consumers without an owner.
  if (subject.empty()) return out;
  auto st = db_->query(q(kSql), {issuer, subject}, [&](const Row& r) { out = readConsumer(r); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<bool> sqlStore::ClaimConsumer(const std::string& id, const std::string& issuer,
                                     const std::string& subject) {
  static const Sql kSql(
      "UPDATE consumers SET owner_issuer = ?, owner_subject = ? WHERE id = ? AND owner_subject = "
      "''");
  if (subject.empty())
    return fail("claiming consumer " + quote(id) + ": empty subject", ErrorCode::Invalid);
  auto n = db_->exec(q(kSql), {issuer, subject, id});
  if (!n) return wrap("claiming consumer " + quote(id), n.error());
  return *n > 0;
}

Status sqlStore::DeleteConsumer(const std::string& id) {
  static const Sql kSql("DELETE FROM consumers WHERE id = ?");
  return deleteByID(kSql, id, "consumer");
}

// ---- consumer keys ----------------------------------------------------------

Status sqlStore::CreateConsumerKey(const std::string& consumerID, const std::string& label,
                                   const std::string& hash) {
  static const Sql kSql(
      "INSERT INTO consumer_keys (hash, consumer_id, label, created_at) VALUES (?, ?, ?, ?)");
  auto n = db_->exec(q(kSql), {hash, consumerID, label, nowUTC()});
  if (!n) return wrap("creating consumer key", n.error());
  return ok();
}

Result<ConsumerKeyLookup> sqlStore::LookupConsumerKey(const std::string& hash) {
  static const Sql kSql(
      "SELECT k.consumer_id FROM consumer_keys k JOIN consumers c ON c.id = k.consumer_id "
      "WHERE k.hash = ? AND k.revoked_at IS NULL AND c.enabled = 1");
  ConsumerKeyLookup out;
  auto st = db_->query(q(kSql), {hash}, [&](const Row& r) {
    out.consumerID = r.str(0);
    out.found = true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<ConsumerKeyMeta>> sqlStore::ListConsumerKeys(const std::string& consumerID) {
  static const Sql kSql(
      "SELECT hash, consumer_id, label, created_at, revoked_at FROM consumer_keys "
      "WHERE consumer_id = ? ORDER BY created_at DESC");
  std::vector<ConsumerKeyMeta> out;
  auto st = db_->query(q(kSql), {consumerID}, [&](const Row& r) { out.push_back(readKeyMeta(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status sqlStore::RevokeConsumerKey(const std::string& consumerID, const std::string& hash) {
  static const Sql kSql(
      "UPDATE consumer_keys SET revoked_at = ? WHERE hash = ? AND consumer_id = ? AND "
      "revoked_at IS NULL");
  auto n = db_->exec(q(kSql), {nowUTC(), hash, consumerID});
  if (!n) return wrap("revoking consumer key", n.error());
  if (*n == 0) return fail("consumer key not found or already revoked", ErrorCode::NotFound);
  return ok();
}

// ---- admin keys -------------------------------------------------------------

Status sqlStore::CreateAdminKey(const std::string& label, const std::string& hash) {
  static const Sql kSql("INSERT INTO admin_keys (hash, label, created_at) VALUES (?, ?, ?)");
  auto n = db_->exec(q(kSql), {hash, label, nowUTC()});
  if (!n) return wrap("creating admin key", n.error());
  return ok();
}

Result<bool> sqlStore::LookupAdminKey(const std::string& hash) {
  static const Sql kSql("SELECT 1 FROM admin_keys WHERE hash = ? AND revoked_at IS NULL");
  bool found = false;
  auto st = db_->query(q(kSql), {hash}, [&](const Row&) { found = true; });
  if (!st) return std::unexpected(st.error());
  return found;
}

// ---- quotas -----------------------------------------------------------------

Status sqlStore::SetQuota(const Quota& qt) {
  // "window" is reserved in PostgreSQL, so it is always quoted.
  static const Sql kSql(
      "INSERT INTO quotas (" QUOTA_COLUMNS
      ") VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (consumer_id) DO UPDATE SET \"window\" = excluded.\"window\", "
      "max_tokens = excluded.max_tokens, max_requests = excluded.max_requests, "
      "requests_per_minute = excluded.requests_per_minute, "
      "tokens_per_minute = excluded.tokens_per_minute, max_in_flight = excluded.max_in_flight");
  std::string_view window = qt.Window.empty() ? std::string_view("month") : qt.Window;
  auto n = db_->exec(
      q(kSql), {qt.ConsumerID, window, optionalValue(qt.MaxTokens), optionalValue(qt.MaxRequests),
                optionalValue(qt.Rate.RequestsPerMinute), optionalValue(qt.Rate.TokensPerMinute),
                optionalValue(qt.Rate.MaxInFlight)});
  if (!n) return wrap("setting quota for consumer " + quote(qt.ConsumerID), n.error());
  return ok();
}

Result<QuotaLookup> sqlStore::GetQuota(const std::string& consumerID) {
  static const Sql kSql("SELECT " QUOTA_COLUMNS " FROM quotas WHERE consumer_id = ?");
  QuotaLookup out;
  auto st = db_->query(q(kSql), {consumerID}, [&](const Row& r) {
    out.quota = readQuota(r);
    out.found = true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<ConsumerKeyMeta>> sqlStore::ListAllConsumerKeys() {
  static const Sql kSql(
      "SELECT hash, consumer_id, label, created_at, revoked_at FROM consumer_keys");
  std::vector<ConsumerKeyMeta> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.push_back(readKeyMeta(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<Quota>> sqlStore::ListQuotas() {
  static const Sql kSql("SELECT " QUOTA_COLUMNS " FROM quotas");
  std::vector<Quota> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.push_back(readQuota(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- project limits ---------------------------------------------------------

Status sqlStore::SetProjectLimits(const ProjectLimits& l) {
  static const Sql kSql(
      "INSERT INTO project_limits (project_id, requests_per_minute, tokens_per_minute, "
      "max_in_flight) VALUES (?, ?, ?, ?) ON CONFLICT (project_id) DO UPDATE SET "
      "requests_per_minute = excluded.requests_per_minute, "
      "tokens_per_minute = excluded.tokens_per_minute, max_in_flight = excluded.max_in_flight");
  static const Sql kProject("SELECT id FROM projects WHERE id = ?");
  bool found = false;
  auto st = db_->query(q(kProject), {l.ProjectID}, [&](const Row&) { found = true; });
  if (!st) return wrap("reading project " + quote(l.ProjectID), st.error());
  if (!found) return fail("project " + quote(l.ProjectID) + " does not exist", ErrorCode::NotFound);
  auto n = db_->exec(
      q(kSql), {l.ProjectID, optionalValue(l.Limits.RequestsPerMinute),
                optionalValue(l.Limits.TokensPerMinute), optionalValue(l.Limits.MaxInFlight)});
  if (!n) return wrap("setting limits for project " + quote(l.ProjectID), n.error());
  return ok();
}

Result<std::optional<ProjectLimits>> sqlStore::GetProjectLimits(const std::string& projectID) {
  static const Sql kSql(
      "SELECT p.id, l.project_id, l.requests_per_minute, l.tokens_per_minute, l.max_in_flight "
      "FROM projects p LEFT JOIN project_limits l ON l.project_id = p.id WHERE p.id = ?");
  bool found = false;
  std::optional<ProjectLimits> out;
  auto st = db_->query(q(kSql), {projectID}, [&](const Row& r) {
    found = true;
    if (!r.isNull(1)) out = ProjectLimits{r.str(0), readRateLimits(r, 2)};
  });
  if (!st) return std::unexpected(st.error());
  if (!found) return fail("project " + quote(projectID) + " does not exist", ErrorCode::NotFound);
  return out;
}

Status sqlStore::DeleteProjectLimits(const std::string& projectID) {
  static const Sql kSql("DELETE FROM project_limits WHERE project_id = ?");
  auto n = db_->exec(q(kSql), {projectID});
  if (!n) return wrap("clearing limits of project " + quote(projectID), n.error());
  return ok();
}

Result<std::vector<ProjectLimits>> sqlStore::ListProjectLimits() {
  static const Sql kSql(
      "SELECT project_id, requests_per_minute, tokens_per_minute, max_in_flight FROM "
      "project_limits");
  std::vector<ProjectLimits> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) {
    out.push_back({r.str(0), readRateLimits(r, 1)});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace zanto::store
