// Opening, schema, migrations and references, on every driver.

#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Drivers, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

std::string tableCountSQL(bool pg) {
  return pg ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"
            : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
              "'sqlite_%'";
}

std::string indexCountSQL(bool pg) {
  const char* names =
      "('idx_provider_credentials_provider', 'idx_usage_events_consumer_ts', "
      "'idx_usage_events_credential', 'idx_cache_entries_consumer', 'idx_models_provider', "
      "'idx_consumers_owner', 'idx_usage_events_session')";
  return std::string(pg ? "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND "
                          "indexname IN "
                        : "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ") +
         names;
}

TEST_P(StoreTest, CreatesAllTablesAndIndexes) {
  // PostgreSQL also keeps the catalogue change counter.
  EXPECT_EQ(rawCount(tableCountSQL(pg())), pg() ? 19 : 18);
  EXPECT_EQ(rawCount(indexCountSQL(pg())), 7);
  // The quoted "window" is stored under its plain name in both databases.
  std::string windowCol =
      pg() ? "SELECT column_name FROM information_schema.columns WHERE table_name = 'quotas' "
             "AND column_name = 'window'"
           : "SELECT name FROM pragma_table_info('quotas') WHERE name = 'window'";
  EXPECT_EQ(rawScalar(windowCol), "window");
  if (!pg()) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("data")));
  }
}

TEST_P(StoreTest, SQLiteWritesAheadAndSyncsAtCheckpoints) {
  if (pg()) GTEST_SKIP() << "SQLite only";
  EXPECT_EQ(rawScalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(rawScalar("PRAGMA synchronous"), "1");  // NORMAL
}

TEST_P(StoreTest, OpeningTwiceChangesNothing) {
  ASSERT_TRUE(store_->CreateProvider({"p1", "P1", "openai", "", at(2025, 1, 1)}));
  ASSERT_TRUE(store_->SetProviderSecret("p1", "ct", "nonce", 1, "abcd"));
  ASSERT_TRUE(store_->Close());
  for (int i = 0; i < 2; ++i) {
    auto again = openStore();
    ASSERT_TRUE(again) << again.error().message;
    store_ = std::move(*again);
    auto creds = store_->ListProviderCredentialsAdmin("p1");
    ASSERT_TRUE(creds);
    ASSERT_EQ(creds->size(), 1u);
    EXPECT_EQ((*creds)[0].Last4, "abcd");
    ASSERT_TRUE(store_->Close());
  }
  // PostgreSQL also keeps the catalogue change counter.
  EXPECT_EQ(rawCount(tableCountSQL(pg())), pg() ? 19 : 18);
  EXPECT_EQ(rawCount(indexCountSQL(pg())), 7);
  EXPECT_EQ(rawCount("SELECT count(*) FROM providers"), 1);
  store_.reset();
}

// A database written before consumer kinds, projects, failover limits,
// credential accounting and multi-key providers existed.
TEST_P(StoreTest, MigratesAnOldDatabase) {
  reset();
  const std::string bin = pg() ? "BYTEA" : "BLOB";
  const std::string counter = pg() ? "BIGINT" : "INTEGER";
  const std::string serial = pg() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  auto bytes = [&](const char* hex) {
    return pg() ? "decode('" + std::string(hex) + "', 'hex')" : "X'" + std::string(hex) + "'";
  };
  rawExec(
      "CREATE TABLE providers (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, "
      "base_url TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);"
      "CREATE TABLE provider_secrets (provider_id TEXT PRIMARY KEY REFERENCES providers(id) ON "
      "DELETE CASCADE, ciphertext " +
      bin + " NOT NULL, nonce " + bin +
      " NOT NULL, "
      "key_version INTEGER NOT NULL, updated_at TEXT NOT NULL);"
      "CREATE TABLE models (id TEXT PRIMARY KEY, provider_id TEXT NOT NULL REFERENCES "
      "providers(id) ON DELETE CASCADE, upstream_model_id TEXT NOT NULL, display_name TEXT NOT "
      "NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
      "CREATE TABLE consumers (id TEXT PRIMARY KEY, name TEXT NOT NULL, enabled INTEGER NOT NULL "
      "DEFAULT 1, created_at TEXT NOT NULL);"
      "CREATE TABLE quotas (consumer_id TEXT NOT NULL PRIMARY KEY REFERENCES consumers(id) ON "
      "DELETE CASCADE, \"window\" TEXT NOT NULL DEFAULT 'month', max_tokens " +
      counter + ", max_requests " + counter +
      ");"
      "CREATE TABLE usage_events (id " +
      serial +
      ", ts TEXT NOT NULL, consumer_id TEXT NOT NULL, "
      "model_id TEXT NOT NULL, provider_id TEXT NOT NULL, prompt_tokens " +
      counter + " NOT NULL DEFAULT 0, completion_tokens " + counter +
      " NOT NULL DEFAULT 0, total_tokens " + counter +
      " NOT NULL DEFAULT 0, cache TEXT NOT NULL DEFAULT 'MISS', tokens_saved " + counter +
      " NOT NULL DEFAULT 0, latency_ms " + counter +
      " NOT NULL DEFAULT 0, verdict TEXT NOT NULL, blocked_reason TEXT NOT NULL DEFAULT '', "
      "request_id TEXT NOT NULL DEFAULT '');"
      "INSERT INTO providers VALUES ('p1', 'P1', 'openai', '', '2024-01-01T00:00:00Z');"
      "INSERT INTO providers VALUES ('p2', 'P2', 'openai', '', '2024-01-02T00:00:00Z');"
      "INSERT INTO provider_secrets VALUES ('p1', " +
      bytes("00ff10") + ", " + bytes("0102") +
      ", 2, '2024-02-03T04:05:06.5Z');"
      "INSERT INTO provider_secrets VALUES ('p2', " +
      bytes("aa") + ", " + bytes("bb") +
      ", 1, '2024-02-03T00:00:00Z');"
      "INSERT INTO models VALUES ('m1', 'p1', 'gpt', '', 1, '2024-01-01T00:00:00Z');"
      "INSERT INTO consumers VALUES ('c1', 'C1', 1, '2024-01-01T00:00:00Z');"
      "INSERT INTO quotas VALUES ('c1', 'month', 1000, NULL);"
      "INSERT INTO usage_events (ts, consumer_id, model_id, provider_id, verdict) "
      "VALUES ('2024-01-01T00:00:00Z', 'c1', 'm1', 'p1', 'allowed');");

  auto opened = openStore();
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);

  auto c = store_->GetConsumer("c1");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Kind, "agent");
  EXPECT_EQ(c->ProjectID, "");
  // Consumers from before owners were recorded have none, and can be claimed.
  EXPECT_EQ(c->OwnerSubject, "");
  auto claimed = store_->ClaimConsumer("c1", "https://idp", "sub-1");
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_TRUE(*claimed);
  // Old quotas have no per-minute limits; new ones keep theirs.
  auto q = store_->GetQuota("c1");
  ASSERT_TRUE(q && q->found);
  EXPECT_EQ(q->quota.MaxTokens, std::optional<int64_t>(1000));
  EXPECT_FALSE(q->quota.Rate.any());
  q->quota.Rate.TokensPerMinute = 5'000'000'000;
  ASSERT_TRUE(store_->SetQuota(q->quota));
  EXPECT_EQ(store_->GetQuota("c1")->quota.Rate.TokensPerMinute,
            std::optional<int64_t>(5'000'000'000));
  auto m = store_->GetModel("m1");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->FailoverMaxAttempts, 3);
  auto events = store_->ListUsageEvents({}, 10);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].CredentialID, "");
  // Cache use and sessions were never recorded for old rows.
  EXPECT_FALSE((*events)[0].CacheReadTokens || (*events)[0].CacheWriteTokens ||
               (*events)[0].CacheWrite1hTokens);
  EXPECT_EQ((*events)[0].SessionID, "");
  EXPECT_EQ(rawCount(indexCountSQL(pg())), 7);
  // New events carry them, 64-bit wide.
  UsageEvent fresh;
  fresh.ConsumerID = "c1";
  fresh.Verdict = "allowed";
  fresh.CacheReadTokens = 5'000'000'000;
  fresh.SessionID = "s";
  ASSERT_TRUE(store_->RecordUsageEvent(fresh));
  UsageEventFilter bySession;
  bySession.SessionID = "s";
  auto got = store_->ListUsageEvents(bySession, 10);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].CacheReadTokens, std::optional<int64_t>(5'000'000'000));

  auto cred = store_->GetProviderCredential("p1-default");
  ASSERT_TRUE(cred) << cred.error().message;
  EXPECT_EQ(cred->ProviderID, "p1");
  EXPECT_EQ(cred->Label, "default");
  EXPECT_EQ(cred->Last4, "");
  EXPECT_TRUE(cred->Enabled);
  EXPECT_EQ(cred->Priority, 100);
  EXPECT_EQ(cred->CreatedAt, at(2024, 2, 3, 4, 5, 6) + 500ms);
  EXPECT_EQ(cred->UpdatedAt, cred->CreatedAt);
  auto sealed = store_->GetProviderCredentialSecret("p1-default");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->Ciphertext, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(sealed->Nonce, std::string("\x01\x02", 2));
  EXPECT_EQ(sealed->KeyVersion, 2);

  // Reopening adds nothing.
  ASSERT_TRUE(store_->Close());
  auto again = openStore();
  ASSERT_TRUE(again) << again.error().message;
  store_ = std::move(*again);
  EXPECT_EQ(rawCount("SELECT count(*) FROM provider_credentials"), 2);
  EXPECT_EQ(rawCount("SELECT count(*) FROM provider_credentials WHERE provider_id = 'p1'"), 1);
}

TEST_P(StoreTest, LegacySecretOfAProviderWithCredentialsIsLeftAlone) {
  ASSERT_TRUE(store_->CreateProvider({"p3", "P3", "openai", ""}));
  ASSERT_TRUE(store_->AddProviderCredential({"p3-a", "p3", "a", "", true, 0}, "k", "n", 1));
  rawExec(
      "INSERT INTO provider_secrets (provider_id, ciphertext, nonce, key_version, updated_at) "
      "VALUES ('p3', " +
      std::string(pg() ? "decode('aa', 'hex'), decode('bb', 'hex')" : "X'aa', X'bb'") +
      ", 1, '2024-01-01T00:00:00Z')");
  ASSERT_TRUE(store_->Close());
  auto again = openStore();
  ASSERT_TRUE(again) << again.error().message;
  store_ = std::move(*again);
  auto creds = store_->ListProviderCredentialsAdmin("p3");
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ((*creds)[0].ID, "p3-a");
}

TEST_P(StoreTest, DeletingParentsCascadesAndUsageSurvives) {
  ASSERT_TRUE(store_->CreateProvider({"p", "P", "openai", ""}));
  ASSERT_TRUE(store_->SetProviderSecret("p", "ct", "n", 1, "1234"));
  ASSERT_TRUE(store_->AddProviderCredential({"p-b", "p", "b", "", true, 5}, "k", "n", 1));
  ASSERT_TRUE(store_->CreateProject({"proj", "Proj", ""}));
  ASSERT_TRUE(store_->AddProjectCredential("proj", "p-b"));
  ASSERT_TRUE(store_->CreateModel({"m", "p", "up", "", true, 0}));
  ASSERT_TRUE(store_->CreateConsumer({"c", "C", "human", "proj", true}));
  ASSERT_TRUE(store_->CreateConsumerKey("c", "laptop", "hash1"));
  ASSERT_TRUE(store_->SetQuota({"c", "", 100, 10}));
  UsageEvent e;
  e.ConsumerID = "c";
  e.ModelID = "m";
  e.ProviderID = "p";
  e.CredentialID = "p-b";
  e.Verdict = "allowed";
  ASSERT_TRUE(store_->RecordUsageEvent(e));
  ASSERT_TRUE(store_->IncrementRollup("c", "2025-01-01", 1, 1, 0, 0));
  ASSERT_TRUE(store_->IncrementCredentialRollup("p-b", "2025-01-01", 1, 1, 0, 0));

  ASSERT_TRUE(store_->DeleteProvider("p"));
  for (const char* table :
       {"provider_secrets", "provider_credentials", "project_credentials", "models"})
    EXPECT_EQ(rawCount(std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(rawCount("SELECT count(*) FROM projects"), 1);

  ASSERT_TRUE(store_->DeleteConsumer("c"));
  EXPECT_EQ(rawCount("SELECT count(*) FROM consumer_keys"), 0);
  EXPECT_EQ(rawCount("SELECT count(*) FROM quotas"), 0);
  auto key = store_->LookupConsumerKey("hash1");
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->found);

  EXPECT_EQ(rawCount("SELECT count(*) FROM usage_events"), 1);
  EXPECT_EQ(rawCount("SELECT count(*) FROM usage_rollups"), 1);
  EXPECT_EQ(rawCount("SELECT count(*) FROM credential_rollups"), 1);
}

// Several gateways starting at once against one fresh database.
TEST_P(StoreTest, ConcurrentOpensOfAFreshDatabaseAllSucceed) {
  if (!pg()) GTEST_SKIP() << "SQLite files are opened by one gateway at a time";
  reset();
  constexpr int kOpeners = 6;
  std::vector<std::string> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i)
    threads.emplace_back([&, i] {
      auto s = openStore();
      if (!s)
        errors[i] = s.error().message;
      else
        (void)(*s)->Close();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(rawCount(tableCountSQL(true)), 19);
}

TEST_P(StoreTest, DatabaseErrorsAreReadable) {
  ASSERT_TRUE(store_->CreateProvider({"dup", "Dup", "openai", ""}));
  auto st = store_->CreateProvider({"dup", "Dup", "openai", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            pg() ? "creating provider \"dup\": ERROR: duplicate key value violates unique "
                   "constraint \"providers_pkey\" (SQLSTATE 23505)"
                 : "creating provider \"dup\": UNIQUE constraint failed: providers.id");
}

TEST_P(StoreTest, ClosedStoreFailsCleanly) {
  ASSERT_TRUE(store_->Close());
  auto r = store_->ListProviders();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "listing providers: sql: database is closed");
}

}  // namespace
}  // namespace zanto::store::test
