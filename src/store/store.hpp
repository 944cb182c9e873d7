#pragma once
// The Store: every query of the gateway behind one interface, with one SQL
// implementation over SQLite and PostgreSQL.
//
// Thread safety: a Store is safe for concurrent use. SQLite runs on exactly one
// connection (statements queue for it); PostgreSQL uses a pool of up to 10
// connections, 5 kept idle. Operations block: the server calls them from its
// store executor, never from an I/O thread.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/defaults.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"

namespace zanto::store {

// ---- catalogue --------------------------------------------------------------

struct Provider {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string BaseURL;
  Time CreatedAt = kZeroTime;
};

struct ProviderSecret {
  std::string ProviderID;
  std::string Ciphertext;  // bytes
  std::string Nonce;       // bytes
  int KeyVersion = 0;
  Time UpdatedAt = kZeroTime;
};

struct ProviderCredential {
  std::string ID;
  std::string ProviderID;
  std::string Label;
  std::string Last4;
  bool Enabled = false;
  int Priority = 0;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
};

struct SealedSecret {
  std::string Ciphertext;
  std::string Nonce;
  int KeyVersion = 0;
};

// A credential with its sealed key, as the catalogue loads them.
struct SealedCredential {
  ProviderCredential info;
  SealedSecret sealed;
};

struct Project {
  std::string ID;
  std::string Name;
  std::string Description;
  Time CreatedAt = kZeroTime;
};

struct Model {
  std::string ID;
  std::string ProviderID;
  std::string UpstreamModelID;
  std::string DisplayName;
  bool Enabled = false;
  int FailoverMaxAttempts = 0;
  Time CreatedAt = kZeroTime;

  // The model's own failover limit, the default when it sets none.
  int EffectiveFailoverAttempts() const {
    return FailoverMaxAttempts > 0 ? FailoverMaxAttempts : kDefaultFailoverAttempts;
  }
};

// A price per million tokens, in micro-units of the configured currency.
// Unset cache prices: a cache read or write at the input price, a 1-hour
// write at the (5-minute) write price.
struct Price {
  int64_t Input = 0;
  int64_t Output = 0;
  std::optional<int64_t> CacheRead;
  std::optional<int64_t> CacheWrite;
  std::optional<int64_t> CacheWrite1h;
  bool operator==(const Price&) const = default;
};

// A model's own price, which wins over the price table.
struct ModelPrice {
  std::string ModelID;
  store::Price Price;
};

// ---- consumers --------------------------------------------------------------

struct Consumer {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string ProjectID;
  bool Enabled = false;
  Time CreatedAt = kZeroTime;
  // Whose personal consumer this is (a single-sign-on issuer and subject);
  // both empty for every other consumer.
  std::string OwnerIssuer;
  std::string OwnerSubject;
};

struct ConsumerKeyMeta {
  std::string ID;  // the key's hash
  std::string ConsumerID;
  std::string Label;
  Time CreatedAt = kZeroTime;
  bool Revoked = false;
};

// Per-minute and concurrency limits (absent: none), of a consumer (on its
// quota) or of a project (over all its consumers together).
struct RateLimits {
  std::optional<int64_t> RequestsPerMinute;
  std::optional<int64_t> TokensPerMinute;
  std::optional<int64_t> MaxInFlight;
  bool any() const { return RequestsPerMinute || TokensPerMinute || MaxInFlight; }
};

struct Quota {
  std::string ConsumerID;
  std::string Window;
  std::optional<int64_t> MaxTokens;
  std::optional<int64_t> MaxRequests;
  RateLimits Rate;
};

struct ProjectLimits {
  std::string ProjectID;
  RateLimits Limits;
};

// A spending limit per calendar period (UTC) of a consumer or a project.
struct Budget {
  std::string Scope;  // "consumer" or "project"
  std::string ID;
  int64_t AmountMicros = 0;
  std::string Period;  // "day", "week" (from Monday) or "month"
  int SoftPercent = 80;
};

// A gateway process asking for its slice of an allowance shared by every
// process on the database (a request quota, a budget, a cap on requests in
// flight). What the pool has already spent is read from the stored usage.
struct LeaseAsk {
  std::string Key;       // names the allowance and its period
  std::string Instance;  // the asking process
  int64_t Limit = 0;
  // Units the process has used or holds in use that the stored usage does
  // not show yet; they stay leased whatever is granted.
  int64_t Keep = 0;
  int64_t Want = 0;  // free units asked for; 0 gives every free unit back
  int64_t NowMS = 0, TTLMS = 0;
  // What counts as spent: nothing (a cap in flight), a consumer's requests
  // of a monthly window, or a consumer's or project's cost since From.
  enum class Spent : uint8_t { Nothing, Requests, Cost } SpentBy = Spent::Nothing;
  std::string Scope, ID, Window;
  Time From = kZeroTime;
};

struct LeaseRow {
  std::string Key, Instance;
  int64_t Amount = 0, ExpiresMS = 0;
};

struct ConsumerKeyLookup {
  std::string consumerID;
  bool found = false;
};

struct QuotaLookup {
  Quota quota;
  bool found = false;
};

// ---- usage ------------------------------------------------------------------

struct UsageEvent {
  int64_t ID = 0;
  Time TS = kZeroTime;
  std::string ConsumerID;
  std::string ModelID;
  std::string ProviderID;
  std::string CredentialID;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  std::string Cache;
  int64_t TokensSaved = 0;
  int64_t LatencyMS = 0;
  std::string Verdict;
  std::string BlockedReason;
  std::string RequestID;
  // Of PromptTokens, how many the upstream's prompt cache read and wrote
  // (CacheWrite1hTokens: of the writes, the 1-hour ones); unset when the
  // upstream did not say.
  std::optional<int64_t> CacheReadTokens;
  std::optional<int64_t> CacheWriteTokens;
  std::optional<int64_t> CacheWrite1hTokens;
  // The client's session (Claude Code's); empty when it named none.
  std::string SessionID;
  // What the request cost in micro-units; unset when no price was known.
  std::optional<int64_t> CostMicros;
  // Whose price it used: "model" (its own) or "table"; empty when unpriced.
  std::string PriceSource;
};

struct UsageEventFilter {
  std::string ConsumerID;
  std::string CredentialID;
  std::string ModelID;
  std::string Verdict;
  std::string Cache;
  std::string Query;
  Time From = kZeroTime;
  Time To = kZeroTime;
  std::string SessionID;  // exact
};

struct UsageRollup {
  std::string ConsumerID;
  std::string WindowStart;
  int64_t TokensUsed = 0;
  int64_t RequestsUsed = 0;
  int64_t CacheHits = 0;
  int64_t TokensSaved = 0;
  int64_t CostMicros = 0;
};

struct CredentialRollup {
  std::string CredentialID;
  std::string WindowStart;
  int64_t TokensUsed = 0;
  int64_t RequestsUsed = 0;
  int64_t Errors = 0;
  int64_t TokensSaved = 0;
  int64_t CostMicros = 0;
};

struct UsageBucket {
  std::string Bucket;
  int64_t Requests = 0;
  int64_t Tokens = 0;
  int64_t CacheHits = 0;
  int64_t Errors = 0;
};

struct NamedMetric {
  std::string Name;
  int64_t Requests = 0;
  int64_t Tokens = 0;
  int64_t CostMicros = 0;  // of the priced requests
};

struct UsageSummary {
  int64_t Requests = 0;
  int64_t Tokens = 0;
  int64_t CacheHits = 0;
  int64_t TokensSaved = 0;
  int64_t Allowed = 0;
  int64_t Blocked = 0;
  int64_t Errors = 0;
  double AvgLatencyMS = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t CostMicros = 0;        // sum of the known costs
  int64_t UnpricedRequests = 0;  // allowed or failed requests without a known cost
  std::vector<UsageBucket> Series;
  std::vector<NamedMetric> ByModel;
  std::vector<NamedMetric> ByConsumer;
  std::vector<NamedMetric> ByVerdict;
  std::vector<NamedMetric> ByCache;
};

// One client session's usage: the events of one consumer that carry the
// session ID.
struct UsageSession {
  std::string SessionID;
  std::string ConsumerID;
  int64_t Requests = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  Time FirstTS = kZeroTime;
  Time LastTS = kZeroTime;
  int64_t CostMicros = 0;
};

struct UsageEventPage {
  std::vector<UsageEvent> events;
  int64_t total = 0;
};

// ---- cache ------------------------------------------------------------------

struct CacheEntry {
  std::string CacheKey;
  std::string ConsumerID;
  std::string ModelID;
  std::string ResponseJSON;  // bytes
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t HitCount = 0;
  Time CreatedAt = kZeroTime;
  Time ExpiresAt = kZeroTime;
};

struct CacheEntryLookup {
  CacheEntry entry;
  bool found = false;
};

struct CacheStats {
  int64_t Entries = 0;
  int64_t TotalHits = 0;
};

// ---- accounting batches -------------------------------------------------------

// One accounting write: the same effect as the operation of that name.
// A consumer's usage in one window, added to its rollup.
struct RollupIncrement {
  std::string ConsumerID;
  std::string Window;  // the window start
  int64_t Tokens = 0, Requests = 0, CacheHits = 0, TokensSaved = 0;
  int64_t CostMicros = 0;
};
// A credential's usage in one window; without a credential it writes nothing.
struct CredentialRollupIncrement {
  std::string CredentialID;
  std::string Window;
  int64_t Tokens = 0, Requests = 0, Errors = 0, TokensSaved = 0;
  int64_t CostMicros = 0;
};
// Stores or revives a cache entry. The entry may be shared with a copy held
// in memory; the write only reads it.
struct CacheEntryWrite {
  std::shared_ptr<const CacheEntry> Entry;
};
struct CacheHitIncrement {
  std::string CacheKey;
};
// One accounting write (a usage event is recorded as it is).
using AccountingOp = std::variant<UsageEvent, RollupIncrement, CredentialRollupIncrement,
                                  CacheEntryWrite, CacheHitIncrement>;

// ---- the interface ----------------------------------------------------------

class Store {
 public:
  virtual ~Store() = default;

  // Closes every pooled connection; the store must not be used afterwards.
  virtual Status Close() = 0;

  // Providers and credentials.
  virtual Status CreateProvider(const Provider& p) = 0;
  virtual Result<std::vector<Provider>> ListProviders() = 0;
  virtual Result<Provider> GetProvider(const std::string& id) = 0;
  virtual Status DeleteProvider(const std::string& id) = 0;
  virtual Status SetProviderSecret(const std::string& providerID, std::string_view ciphertext,
                                   std::string_view nonce, int keyVersion,
                                   const std::string& last4) = 0;
  virtual Result<ProviderSecret> GetProviderSecret(const std::string& providerID) = 0;
  // CreateProvider and SetProviderSecret in one transaction: when any of the
  // three rows fails, nothing of the provider is left behind.
  virtual Status CreateProviderWithSecret(const Provider& p, std::string_view ciphertext,
                                          std::string_view nonce, int keyVersion,
                                          const std::string& last4) = 0;

  virtual Status AddProviderCredential(const ProviderCredential& c, std::string_view ciphertext,
                                       std::string_view nonce, int keyVersion) = 0;
  virtual Result<std::vector<ProviderCredential>> ListProviderCredentials(
      const std::string& providerID) = 0;
  virtual Result<std::vector<ProviderCredential>> ListProviderCredentialsAdmin(
      const std::string& providerID) = 0;
  virtual Result<ProviderCredential> GetProviderCredential(const std::string& id) = 0;
  virtual Result<SealedSecret> GetProviderCredentialSecret(const std::string& id) = 0;
  // Deletes the credential only when it belongs to the provider; otherwise it
  // reads as missing.
  virtual Status DeleteProviderCredential(const std::string& providerID, const std::string& id) = 0;
  virtual Status SetProviderCredentialEnabled(const std::string& id, bool enabled) = 0;

  // Projects.
  virtual Status CreateProject(const Project& p) = 0;
  virtual Result<std::vector<Project>> ListProjects() = 0;
  virtual Status AddProjectCredential(const std::string& projectID,
                                      const std::string& credentialID) = 0;
  virtual Result<std::vector<std::string>> ListProjectCredentialIDs(
      const std::string& projectID) = 0;

  // Models.
  virtual Status CreateModel(const Model& m) = 0;
  virtual Result<std::vector<Model>> ListModels() = 0;
  virtual Result<Model> ResolveModel(const std::string& name) = 0;
  virtual Status DeleteModel(const std::string& id) = 0;
  virtual Result<Model> GetModel(const std::string& id) = 0;
  virtual Status SetModelEnabled(const std::string& id, bool enabled) = 0;

  // Consumers, keys, quotas.
  virtual Status CreateConsumer(const Consumer& c) = 0;
  virtual Result<std::vector<Consumer>> ListConsumers() = 0;
  virtual Result<Consumer> GetConsumer(const std::string& id) = 0;
  virtual Status UpdateConsumer(const Consumer& c) = 0;
  virtual Status DeleteConsumer(const std::string& id) = 0;
  // The consumer owned by this issuer and subject; nullopt when none is.
  virtual Result<std::optional<Consumer>> FindConsumerByOwner(const std::string& issuer,
                                                              const std::string& subject) = 0;
  // Records the owner of a consumer that has none yet; false when it
  // already has one (or does not exist).
  virtual Result<bool> ClaimConsumer(const std::string& id, const std::string& issuer,
                                     const std::string& subject) = 0;

  virtual Status CreateConsumerKey(const std::string& consumerID, const std::string& label,
                                   const std::string& hash) = 0;
  virtual Result<ConsumerKeyLookup> LookupConsumerKey(const std::string& hash) = 0;
  virtual Result<std::vector<ConsumerKeyMeta>> ListConsumerKeys(const std::string& consumerID) = 0;
  virtual Status RevokeConsumerKey(const std::string& consumerID, const std::string& hash) = 0;

  virtual Status CreateAdminKey(const std::string& label, const std::string& hash) = 0;
  virtual Result<bool> LookupAdminKey(const std::string& hash) = 0;

  virtual Status SetQuota(const Quota& q) = 0;
  virtual Result<QuotaLookup> GetQuota(const std::string& consumerID) = 0;

  // A project's rate limits: set (creates or replaces), read (nullopt: none),
  // cleared. Set and read fail with NotFound for a project that does not exist.
  virtual Status SetProjectLimits(const ProjectLimits& l) = 0;
  virtual Result<std::optional<ProjectLimits>> GetProjectLimits(const std::string& projectID) = 0;
  virtual Status DeleteProjectLimits(const std::string& projectID) = 0;

  // Prices of models (their own; the table is not stored).
  virtual Status SetModelPrice(const std::string& modelID, const Price& p) = 0;
  // NotFound when the model has no price of its own.
  virtual Status DeleteModelPrice(const std::string& modelID) = 0;
  virtual Result<std::vector<ModelPrice>> ListModelPrices() = 0;

  // Budgets of consumers and projects.
  virtual Status SetBudget(const Budget& b) = 0;
  virtual Result<std::optional<Budget>> GetBudget(const std::string& scope,
                                                  const std::string& id) = 0;
  // NotFound when there is none.
  virtual Status DeleteBudget(const std::string& scope, const std::string& id) = 0;
  virtual Result<std::vector<Budget>> ListBudgets() = 0;
  // The known cost of the usage events at or after `from` of a consumer, or
  // of the consumers a project has now.
  virtual Result<int64_t> SpendSince(const std::string& scope, const std::string& id,
                                     Time from) = 0;

  // Leases. In one transaction, serialised per key: drops the key's expired
  // leases, grants the asking process min(Want, Limit - spent - others'
  // leases - Keep) free units (at least 0) and stores its lease as that plus
  // Keep, expiring TTLMS after NowMS. Returns the free units granted.
  virtual Result<int64_t> GrantLease(const LeaseAsk& a) = 0;
  // Drops every lease of a process (it is stopping).
  virtual Status ReturnLeases(const std::string& instance) = 0;
  // Leases of keys starting with prefix, unexpired at nowMS.
  virtual Result<std::vector<LeaseRow>> ListLeases(const std::string& prefix, int64_t nowMS) = 0;

  // Usage.
  virtual Status RecordUsageEvent(const UsageEvent& e) = 0;
  virtual Status RecordUsageEvents(const std::vector<UsageEvent>& events) = 0;
  virtual Status IncrementRollup(const std::string& consumerID, const std::string& windowStart,
                                 int64_t tokens, int64_t requests, int64_t cacheHits,
                                 int64_t tokensSaved) = 0;
  virtual Result<UsageRollup> GetRollup(const std::string& consumerID,
                                        const std::string& windowStart) = 0;
  virtual Status IncrementCredentialRollup(const std::string& credentialID,
                                           const std::string& windowStart, int64_t tokens,
                                           int64_t requests, int64_t errors,
                                           int64_t tokensSaved) = 0;
  virtual Result<CredentialRollup> GetCredentialRollup(const std::string& credentialID,
                                                       const std::string& windowStart) = 0;
  virtual Result<std::vector<UsageEvent>> ListUsageEvents(const UsageEventFilter& f, int limit) = 0;
  virtual Result<UsageEventPage> ListUsageEventsPage(const UsageEventFilter& f, int limit,
                                                     int offset) = 0;
  virtual Result<UsageSummary> SummarizeUsage(const UsageEventFilter& f,
                                              const std::string& bucket) = 0;
  // The sessions of the matching events that carry one, per consumer and
  // session, most total tokens first; at most `limit` (below 1: 20; capped
  // at 200).
  virtual Result<std::vector<UsageSession>> ListUsageSessions(const UsageEventFilter& f,
                                                              int limit) = 0;

  // Applies the accounting writes of many requests, in order, in one
  // transaction (one commit instead of one per write). On error nothing of
  // the batch is stored.
  virtual Status ApplyAccounting(const std::vector<AccountingOp>& ops) = 0;

  // Runs several reads of one caller together: on one connection and, on
  // SQLite, in one read transaction (one lock for all of them, one snapshot).
  // fn must only read.
  virtual void ReadTogether(const std::function<void()>& fn) = 0;

  // A mark that differs from the one read before whenever another connection
  // (another process, another gateway) may have changed what the catalogue
  // holds: providers, credentials, projects, models, consumers, keys, quotas.
  // SQLite: any commit of another connection moves it; PostgreSQL: a counter
  // moved by triggers on those tables (this connection's changes too).
  virtual Result<std::string> ChangeMark() = 0;
  // Every consumer key (revoked ones too), for loading them all at once.
  virtual Result<std::vector<ConsumerKeyMeta>> ListAllConsumerKeys() = 0;
  // Every quota.
  virtual Result<std::vector<Quota>> ListQuotas() = 0;
  // Every project's rate limits.
  virtual Result<std::vector<ProjectLimits>> ListProjectLimits() = 0;
  // Every enabled credential of an existing provider with its sealed key,
  // grouped by provider, each group in failover order.
  virtual Result<std::vector<SealedCredential>> ListEnabledCredentialsSealed() = 0;
  // Every credential link of an existing project, as (project, credential),
  // grouped by project, each group ordered by credential.
  virtual Result<std::vector<std::pair<std::string, std::string>>> ListAllProjectCredentials() = 0;
  // A mark that differs from the one read before whenever a usage rollup
  // may have been written by another connection (SQLite) or by anyone
  // (PostgreSQL: a counter moved by a trigger on the rollups).
  virtual Result<std::string> RollupMark() = 0;
  // The rollups of one window, of every consumer that has one.
  virtual Result<std::vector<UsageRollup>> ListRollups(const std::string& windowStart) = 0;
  // Key and expiry of every stored cache entry that is live at `at`.
  virtual Result<std::vector<std::pair<std::string, Time>>> ListLiveCacheKeys(Time at) = 0;

  // Exact cache entries.
  virtual Result<CacheEntryLookup> GetCacheEntry(const std::string& cacheKey,
                                                 const std::string& consumerID) = 0;
  virtual Status PutCacheEntry(const CacheEntry& e) = 0;
  virtual Status IncrementCacheHit(const std::string& cacheKey) = 0;
  virtual Result<int64_t> PurgeCache() = 0;
  virtual Result<store::CacheStats> CacheStats() = 0;
};

// Opens the store of the configured driver ("sqlite" or "postgres", exact),
// creating the schema and running the migrations. The path is used by sqlite,
// the DSN by postgres.
Result<std::unique_ptr<Store>> Open(const std::string& driver, const std::string& path,
                                    const std::string& dsn);

// ---- plain functions --------------------------------------------------------

std::string Last4OfKey(std::string_view key);
std::string defaultCredentialID(std::string_view providerID);
using ::zanto::PublicModelID;
using ::zanto::StripModelPrefix;
// The names a model is looked up by, in order: the name trimmed, then without
// its "zanto/" prefix when that differs; empty names left out (one would
// match every model without a display name).
std::vector<std::string> ModelNameCandidates(std::string_view name);
// The model a client means by name, from models in creation order. For each
// candidate name in turn: the model with that ID, else the first with that
// display name, else the first with that upstream model ID. Disabled models
// are found too; "model \"<name>\" not found" otherwise.
Result<Model> resolveModel(const std::vector<Model>& models, std::string_view name);
std::string UsageModelID(std::string_view id);
Status ValidateConsumerKind(std::string_view kind);

// What every create path (admin API and command line) accepts, so that each
// record can be addressed in a URL path and shown, and a list of them stays
// small. IDs: 1 to kMaxIDBytes of UTF-8, no control characters, not "." or
// "..". Names, labels and the like: at most kMaxNameBytes; descriptions: at
// most kMaxDescriptionBytes; both UTF-8 without NUL.
inline constexpr size_t kMaxIDBytes = 128;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxDescriptionBytes = 4096;
enum class FieldRule { ID, OptionalID, Name, Description };
struct CheckedField {
  std::string_view name;  // as the caller knows it ("id", "model.id", "--name")
  std::string_view value;
  FieldRule rule;
};
// The first field that breaks its rule gives the error, whose message names
// the field and the rule.
Status ValidateFields(std::initializer_list<CheckedField> fields);
std::string MonthWindowStart(Time t);

// Time conventions of stored rows.
std::string nowUTC();
Time parseTime(std::string_view s);
// "?" placeholders become $1, $2, … for "postgres"; unchanged otherwise.
std::string rebind(std::string_view dialect, std::string_view query);

}  // namespace zanto::store
