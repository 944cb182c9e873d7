#pragma once
// The one SQL implementation of Store, shared by SQLite and PostgreSQL.
// Internal to the store folder: other folders use store.hpp.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/store.hpp"

namespace zanto::store {

// A statement text written once with "?" placeholders, kept in both
// dialects' forms so no call converts it again.
class Sql {
 public:
  explicit Sql(std::string_view text) : sqlite_(text), postgres_(rebind("postgres", text)) {}
  const std::string& in(bool postgres) const { return postgres ? postgres_ : sqlite_; }

 private:
  std::string sqlite_;
  std::string postgres_;
};

// Statement texts shared by single operations and accounting batches.
extern const Sql kInsertUsageEvent;
extern const Sql kIncrementRollup;
extern const Sql kIncrementCredentialRollup;
extern const Sql kPutCacheEntry;
extern const Sql kIncrementCacheHit;

// A time in the stored text form; the zero time for "now".
std::string storedTimeOrNow(Time t);

// The parameters of kInsertUsageEvent for one event. Not copyable: they
// point into the event and the texts held here, which must outlive the call.
struct EventArgs {
  // `now`: the time stored for an event without one (default: the clock now).
  explicit EventArgs(const UsageEvent& e, const std::string* now = nullptr);
  EventArgs(const EventArgs&) = delete;
  EventArgs& operator=(const EventArgs&) = delete;
  db::Args args() const { return {values, std::size(values)}; }

  std::string ts, model;
  db::Value values[20];
};

// The WHERE clause of usage listings and summaries with its arguments. Every
// filter value is bound as a parameter. Not copyable: the arguments point
// into the strings it owns.
struct UsageWhere {
  std::string clause;  // "" or " WHERE …" with "?" placeholders
  std::vector<db::Value> args;
  std::string model, from, to, pattern;

  UsageWhere() = default;
  UsageWhere(const UsageWhere&) = delete;
  UsageWhere& operator=(const UsageWhere&) = delete;
};
// Fills w from f; f must outlive w.
void usageWhere(const UsageEventFilter& f, UsageWhere& w);

class sqlStore final : public Store {
 public:
  sqlStore(std::unique_ptr<db::Database> db, std::string dialect)
      : db_(std::move(db)), dialect_(std::move(dialect)), pg_(dialect_ == "postgres") {}
  ~sqlStore() override;

  const std::string& dialect() const { return dialect_; }

  Status Close() override;

  Status CreateProvider(const Provider& p) override;
  Result<std::vector<Provider>> ListProviders() override;
  Result<Provider> GetProvider(const std::string& id) override;
  Status DeleteProvider(const std::string& id) override;
  Status SetProviderSecret(const std::string& providerID, std::string_view ciphertext,
                           std::string_view nonce, int keyVersion,
                           const std::string& last4) override;
  Result<ProviderSecret> GetProviderSecret(const std::string& providerID) override;
  Status CreateProviderWithSecret(const Provider& p, std::string_view ciphertext,
                                  std::string_view nonce, int keyVersion,
                                  const std::string& last4) override;

  Status AddProviderCredential(const ProviderCredential& c, std::string_view ciphertext,
                               std::string_view nonce, int keyVersion) override;
  Result<std::vector<ProviderCredential>> ListProviderCredentials(
      const std::string& providerID) override;
  Result<std::vector<ProviderCredential>> ListProviderCredentialsAdmin(
      const std::string& providerID) override;
  Result<ProviderCredential> GetProviderCredential(const std::string& id) override;
  Result<SealedSecret> GetProviderCredentialSecret(const std::string& id) override;
  Status DeleteProviderCredential(const std::string& providerID, const std::string& id) override;
  Status SetProviderCredentialEnabled(const std::string& id, bool enabled) override;

  Status CreateProject(const Project& p) override;
  Result<std::vector<Project>> ListProjects() override;
  Status AddProjectCredential(const std::string& projectID,
                              const std::string& credentialID) override;
  Result<std::vector<std::string>> ListProjectCredentialIDs(const std::string& projectID) override;

  Status CreateModel(const Model& m) override;
  Result<std::vector<Model>> ListModels() override;
  Result<Model> ResolveModel(const std::string& name) override;
  Status DeleteModel(const std::string& id) override;
  Result<Model> GetModel(const std::string& id) override;
  Status SetModelEnabled(const std::string& id, bool enabled) override;

  Status CreateConsumer(const Consumer& c) override;
  Result<std::vector<Consumer>> ListConsumers() override;
  Result<Consumer> GetConsumer(const std::string& id) override;
  Status UpdateConsumer(const Consumer& c) override;
  Status DeleteConsumer(const std::string& id) override;
  Result<std::optional<Consumer>> FindConsumerByOwner(const std::string& issuer,
                                                      const std::string& subject) override;
  Result<bool> ClaimConsumer(const std::string& id, const std::string& issuer,
                             const std::string& subject) override;

  Status CreateConsumerKey(const std::string& consumerID, const std::string& label,
                           const std::string& hash) override;
  Result<ConsumerKeyLookup> LookupConsumerKey(const std::string& hash) override;
  Result<std::vector<ConsumerKeyMeta>> ListConsumerKeys(const std::string& consumerID) override;
  Status RevokeConsumerKey(const std::string& consumerID, const std::string& hash) override;

  Status CreateAdminKey(const std::string& label, const std::string& hash) override;
  Result<bool> LookupAdminKey(const std::string& hash) override;

  Status SetQuota(const Quota& q) override;
  Result<QuotaLookup> GetQuota(const std::string& consumerID) override;
  Status SetProjectLimits(const ProjectLimits& l) override;
  Result<std::optional<ProjectLimits>> GetProjectLimits(const std::string& projectID) override;
  Status DeleteProjectLimits(const std::string& projectID) override;

  Status SetModelPrice(const std::string& modelID, const Price& p) override;
  Status DeleteModelPrice(const std::string& modelID) override;
  Result<std::vector<ModelPrice>> ListModelPrices() override;
  Status SetBudget(const Budget& b) override;
  Result<std::optional<Budget>> GetBudget(const std::string& scope, const std::string& id) override;
  Status DeleteBudget(const std::string& scope, const std::string& id) override;
  Result<std::vector<Budget>> ListBudgets() override;
  Result<int64_t> SpendSince(const std::string& scope, const std::string& id, Time from) override;
  Result<int64_t> GrantLease(const LeaseAsk& a) override;
  Status ReturnLeases(const std::string& instance) override;
  Result<std::vector<LeaseRow>> ListLeases(const std::string& prefix, int64_t nowMS) override;

  Status RecordUsageEvent(const UsageEvent& e) override;
  Status RecordUsageEvents(const std::vector<UsageEvent>& events) override;
  Status ApplyAccounting(const std::vector<AccountingOp>& ops) override;
  // A read transaction only pays on SQLite (a lock per statement otherwise);
  // on PostgreSQL it would add two round trips.
  void ReadTogether(const std::function<void()>& fn) override { db_->pinned(!pg_, fn); }
  Status IncrementRollup(const std::string& consumerID, const std::string& windowStart,
                         int64_t tokens, int64_t requests, int64_t cacheHits,
                         int64_t tokensSaved) override;
  Result<UsageRollup> GetRollup(const std::string& consumerID,
                                const std::string& windowStart) override;
  Status IncrementCredentialRollup(const std::string& credentialID, const std::string& windowStart,
                                   int64_t tokens, int64_t requests, int64_t errors,
                                   int64_t tokensSaved) override;
  Result<CredentialRollup> GetCredentialRollup(const std::string& credentialID,
                                               const std::string& windowStart) override;
  Result<std::vector<UsageEvent>> ListUsageEvents(const UsageEventFilter& f, int limit) override;
  Result<UsageEventPage> ListUsageEventsPage(const UsageEventFilter& f, int limit,
                                             int offset) override;
  Result<UsageSummary> SummarizeUsage(const UsageEventFilter& f,
                                      const std::string& bucket) override;
  Result<std::vector<UsageSession>> ListUsageSessions(const UsageEventFilter& f,
                                                      int limit) override;
  // Rewrites prefixed model IDs of stored events into the bare form; returns
  // the rows changed (so far, when a statement fails).
  std::pair<int64_t, Status> NormalizeUsageModelIDs();

  Result<CacheEntryLookup> GetCacheEntry(const std::string& cacheKey,
                                         const std::string& consumerID) override;
  Status PutCacheEntry(const CacheEntry& e) override;
  Status IncrementCacheHit(const std::string& cacheKey) override;
  Result<int64_t> PurgeCache() override;
  Result<store::CacheStats> CacheStats() override;
  Result<std::string> ChangeMark() override;
  Result<std::vector<ConsumerKeyMeta>> ListAllConsumerKeys() override;
  Result<std::vector<Quota>> ListQuotas() override;
  Result<std::vector<ProjectLimits>> ListProjectLimits() override;
  Result<std::vector<SealedCredential>> ListEnabledCredentialsSealed() override;
  Result<std::vector<std::pair<std::string, std::string>>> ListAllProjectCredentials() override;
  Result<std::string> RollupMark() override;
  Result<std::vector<UsageRollup>> ListRollups(const std::string& windowStart) override;
  Result<std::vector<std::pair<std::string, Time>>> ListLiveCacheKeys(Time at) override;

 private:
  const std::string& q(const Sql& s) const { return s.in(pg_); }
  // One "DELETE … WHERE id = ?": a database error is wrapped as
  // "deleting <what> %q: %w", no deleted row is "<what> %q does not exist".
  Status deleteByID(const Sql& sql, const std::string& id, std::string_view what);
  // The dialect form of a text built at run time.
  std::string q(std::string_view text) const { return rebind(dialect_, text); }

  Status recordEvents(std::span<const UsageEvent> events);
  // Inserts usage events, several rows per statement, on c (in a transaction).
  Status insertEventsOf(db::Conn& c, std::span<const UsageEvent* const> events);
  Status writeProviderSecret(db::Conn& c, const std::string& providerID,
                             std::string_view ciphertext, std::string_view nonce, int keyVersion,
                             const std::string& last4);
  Status selectEvents(const UsageWhere& w, int limit, int offset, std::vector<UsageEvent>& out);

  std::unique_ptr<db::Database> db_;
  std::string dialect_;
  bool pg_;
};

// Opening sequences (schema.cpp).
Result<std::unique_ptr<Store>> newSQLite(const std::string& path);
Result<std::unique_ptr<Store>> newPostgres(const std::string& dsn);
// Runs the column additions, the late index and the legacy secret migration
// on one connection.
Status runMigrations(db::Conn& conn, std::string_view dialect);
Status migrateProviderSecretsToCredentials(db::Conn& conn, std::string_view dialect);

}  // namespace zanto::store
