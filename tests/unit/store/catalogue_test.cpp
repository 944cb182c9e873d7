// Providers, credentials, projects and models.

#include <limits>

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

class CatalogueTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Provider "p" gets a fixed creation time, so tests that list providers can place it between
    // an earlier provider and one stamped with the current clock.
    ASSERT_TRUE(store_->CreateProvider({"p", "P", "openai", "", at(2025, 1, 1)}));
  }

  // Turns a credential list result into its IDs, in the order returned, so an order check is one
  // vector comparison. A failed result records a non-fatal failure and yields an empty vector, so
  // the caller's comparison fails as well instead of dereferencing an error.
  std::vector<std::string> ids(const Result<std::vector<ProviderCredential>>& creds) {
    EXPECT_TRUE(creds) << creds.error().message;
    std::vector<std::string> out;
    if (creds)
      for (const auto& c : *creds) out.push_back(c.ID);
    return out;
  }
};

// Every TEST_P in the suite runs twice, once per driver parameter, and the name generator uses the
// driver name as the instance suffix.
INSTANTIATE_TEST_SUITE_P(Drivers, CatalogueTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(CatalogueTest, ProvidersRoundTripInCreationOrder) {
  // The 120000000 ns fraction sets this provider's creation time earlier than the fixture's
  // provider "p", so it must come first in the list.
  ASSERT_TRUE(store_->CreateProvider({"b", "B", "deepseek", "https://b.example/v1",
                                      at(2024, 6, 1) + std::chrono::nanoseconds(120000000)}));
  // Taken before the next create, which passes no time and so gets the store's clock; its stamp
  // can only be at or after this value.
  Time before = now();
  ASSERT_TRUE(store_->CreateProvider({"c", "C", "qwen", ""}));  // no time: now

  // Expected order is by creation time, not insertion order: "b" (earliest), then "p", then "c"
  // (now).
  auto list = store_->ListProviders();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "b");
  EXPECT_EQ((*list)[0].BaseURL, "https://b.example/v1");
  EXPECT_EQ((*list)[0].CreatedAt, at(2024, 6, 1) + 120ms);
  EXPECT_EQ((*list)[1].ID, "p");
  EXPECT_EQ((*list)[2].ID, "c");
  EXPECT_GE((*list)[2].CreatedAt, before);
  // Reads the raw column to check the stored text form: the 120 ms fraction is written with its
  // trailing zeros dropped, as ".12" rather than ".120000000".
  EXPECT_EQ(rawScalar("SELECT created_at FROM providers WHERE id = 'b'"),
            "2024-06-01T00:00:00.12Z");

  auto got = store_->GetProvider("b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, "deepseek");
  auto missing = store_->GetProvider("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "provider \"nope\" does not exist");
}

// Each table entry pairs one write against a missing row with the exact error text it must return.
// The lambdas capture the fixture so every call reaches the live store.
TEST_P(CatalogueTest, DeletesReportMissingRows) {
  struct Case {
    std::function<Status()> del;
    const char* want;
  };
  const Case cases[] = {
      {[&] { return store_->DeleteProvider("nope"); }, "provider \"nope\" does not exist"},
      {[&] { return store_->DeleteProviderCredential("p", "nope"); },
       "credential \"nope\" does not exist"},
      {[&] { return store_->DeleteModel("nope"); }, "model \"nope\" does not exist"},
      {[&] { return store_->SetModelEnabled("nope", true); }, "model \"nope\" does not exist"},
      {[&] { return store_->SetProviderCredentialEnabled("nope", true); },
       "credential \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    auto st = c.del();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message, c.want);
  }
  // Deleting the fixture's provider still succeeds, which shows the failed calls above left its
  // row in place.
  EXPECT_TRUE(store_->DeleteProvider("p"));
}

TEST_P(CatalogueTest, CredentialDefaultsAndFailoverOrder) {
  struct Case {
    ProviderCredential c;
    bool wantEnabled;
    int wantPriority;
  };
  // "zero" passes Enabled false but has no time, so it is read back as enabled with priority 100.
  // "neg" keeps its negative priority, and "off" stays disabled because it has a time. The two
  // "tie" records share priority 50 and differ only in creation time.
  const Case cases[] = {
      // Priority 0 means "unset"; a fresh record (no time) counts as enabled.
      {{"zero", "p", "zero", "", false, 0}, true, 100},
      {{"neg", "p", "neg", "", true, -5, at(2025, 1, 2)}, true, -5},
      {{"off", "p", "off", "", false, 7, at(2025, 1, 3)}, false, 7},
      {{"tie-late", "p", "", "", true, 50, at(2025, 1, 5)}, true, 50},
      {{"tie-early", "p", "", "", true, 50, at(2025, 1, 4)}, true, 50},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->AddProviderCredential(c.c, "ct", "nonce", 1)) << c.c.ID;
    auto got = store_->GetProviderCredential(c.c.ID);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Enabled, c.wantEnabled) << c.c.ID;
    EXPECT_EQ(got->Priority, c.wantPriority) << c.c.ID;
    // Only records created with an explicit time can be checked against it; the others got the
    // store's clock.
    if (!isZero(c.c.CreatedAt)) {
      EXPECT_EQ(got->CreatedAt, c.c.CreatedAt);
      EXPECT_EQ(got->UpdatedAt, c.c.CreatedAt) << "updated_at defaults to created_at";
    }
  }
  // The plain list skips disabled credentials and sorts by priority, then by creation time. That
  // gives neg (-5), tie-early and tie-late (both 50, earlier first), then zero (100). "off" (7) is
  // missing only because it is disabled.
  EXPECT_EQ(ids(store_->ListProviderCredentials("p")),
            (std::vector<std::string>{"neg", "tie-early", "tie-late", "zero"}));
  // The admin list keeps disabled rows in the same order, so "off" appears at its priority 7,
  // between neg and the ties.
  EXPECT_EQ(ids(store_->ListProviderCredentialsAdmin("p")),
            (std::vector<std::string>{"neg", "off", "tie-early", "tie-late", "zero"}));

  ASSERT_TRUE(store_->SetProviderCredentialEnabled("off", true));
  // Once "off" is enabled, the plain list holds all five.
  EXPECT_EQ(ids(store_->ListProviderCredentials("p")).size(), 5u);

  auto dup = store_->AddProviderCredential({"zero", "p", "", ""}, "ct", "n", 1);
  ASSERT_FALSE(dup);
  // rfind with position 0 is a starts-with check. Only the store's prefix is fixed; the driver's
  // own text after it differs between the two databases.
  EXPECT_EQ(dup.error().message.rfind("adding provider credential \"zero\": ", 0), 0u)
      << dup.error().message;
  // A credential for an unknown provider fails with the same prefix as a duplicate ID.
  auto orphan = store_->AddProviderCredential({"o", "ghost", "", ""}, "ct", "n", 1);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("adding provider credential \"o\": ", 0), 0u)
      << orphan.error().message;

  // Only the credential's own provider reaches it.
  ASSERT_TRUE(store_->CreateProvider({"q", "Q", "openai", ""}));
  // Deletion is scoped to the provider given. Asking through "q" reports the credential as missing
  // and leaves it readable, as the next assertion checks.
  auto foreign = store_->DeleteProviderCredential("q", "zero");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "credential \"zero\" does not exist");
  ASSERT_TRUE(store_->GetProviderCredential("zero"));
  ASSERT_TRUE(store_->DeleteProviderCredential("p", "zero"));
  auto gone = store_->GetProviderCredential("zero");
  ASSERT_FALSE(gone);
  // Lookups by ID word the missing case as "provider credential", while delete and enable say only
  // "credential".
  EXPECT_EQ(gone.error().message, "provider credential \"zero\" does not exist");
  // The sealed-secret lookup shares the missing-row message with the plain lookup.
  auto gone2 = store_->GetProviderCredentialSecret("zero");
  ASSERT_FALSE(gone2);
  EXPECT_EQ(gone2.error().message, "provider credential \"zero\" does not exist");
}

TEST_P(CatalogueTest, SealedKeysKeepEveryByte) {
  // The explicit length 10 keeps the bytes after the leading NUL, including high bytes and both
  // quote characters. A conversion that stopped at NUL or escaped quotes would change the stored
  // value.
  std::string ct("\x00\x01\xff\xfe\\x27'\"\n", 10);
  std::string nonce(12, '\0');
  // The credential is created disabled to show that reading the secret does not depend on the
  // enabled flag.
  ASSERT_TRUE(
      store_->AddProviderCredential({"c", "p", "", "", false, 1, at(2025, 1, 1)}, ct, nonce, 7));
  // Read whatever the enabled flag.
  auto s = store_->GetProviderCredentialSecret("c");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Ciphertext, ct);
  EXPECT_EQ(s->Nonce, nonce);
  // The key version passed in (7) is returned unchanged alongside the ciphertext and nonce.
  EXPECT_EQ(s->KeyVersion, 7);
}

TEST_P(CatalogueTest, ProviderSecretKeepsOneDefaultCredential) {
  // A provider secret is mirrored into a credential with ID "<provider>-default". It gets label
  // "default", the given last four characters, is enabled, and has priority 100.
  ASSERT_TRUE(store_->SetProviderSecret("p", "ct1", "n1", 1, "aaaa"));
  auto first = store_->GetProviderCredential("p-default");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Label, "default");
  EXPECT_EQ(first->Last4, "aaaa");
  EXPECT_TRUE(first->Enabled);
  EXPECT_EQ(first->Priority, 100);

  // An administrator's changes in between survive the next key.
  rawExec(
      "UPDATE provider_credentials SET label = 'main', priority = 3, enabled = 0 WHERE id = "
      "'p-default'");
  // The second key passes an empty last-four value and a ciphertext with an embedded NUL. Label,
  // priority, enabled flag and creation time set in between must survive; only the sealed fields
  // change.
  ASSERT_TRUE(store_->SetProviderSecret("p", std::string("ct\0 2", 5), "n2", 2, ""));

  auto creds = store_->ListProviderCredentialsAdmin("p");
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 1u);
  const auto& c = (*creds)[0];
  EXPECT_EQ(c.Label, "main");
  // An empty last-four value leaves the earlier "aaaa" in place rather than clearing it.
  EXPECT_EQ(c.Last4, "aaaa");
  EXPECT_EQ(c.Priority, 3);
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.CreatedAt, first->CreatedAt);
  // GE rather than GT because both writes can fall within the same clock tick.
  EXPECT_GE(c.UpdatedAt, first->UpdatedAt);
  auto sealed = store_->GetProviderCredentialSecret("p-default");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Ciphertext, std::string("ct\0 2", 5));
  EXPECT_EQ(sealed->KeyVersion, 2);
  // The legacy secret read returns the same ciphertext and nonce as the default credential, so one
  // call updates both.
  auto legacy = store_->GetProviderSecret("p");
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_EQ(legacy->Ciphertext, std::string("ct\0 2", 5));
  EXPECT_EQ(legacy->Nonce, "n2");

  ASSERT_TRUE(store_->SetProviderSecret("p", "ct3", "n3", 3, "zzzz"));
  // A non-empty last-four value does replace the stored one.
  EXPECT_EQ(store_->GetProviderCredential("p-default")->Last4, "zzzz");

  // An unknown provider fails with the "storing provider secret" prefix.
  auto orphan = store_->SetProviderSecret("ghost", "ct", "n", 1, "");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("storing provider secret for \"ghost\": ", 0), 0u)
      << orphan.error().message;
}

TEST_P(CatalogueTest, ProviderKeysAreStoredWhollyOrNotAtAll) {
  // One call writes the provider, its legacy secret and its "-default" credential.
  ASSERT_TRUE(store_->CreateProviderWithSecret({"n", "N", "openai", "", kZeroTime}, "ct", "nc", 4,
                                               "1234"));
  EXPECT_EQ(store_->GetProvider("n")->Name, "N");
  EXPECT_EQ(store_->GetProviderSecret("n")->KeyVersion, 4);
  EXPECT_EQ(store_->GetProviderCredential("n-default")->Last4, "1234");
  // A duplicate ID fails at the provider step, with the "creating provider" prefix.
  auto dup = store_->CreateProviderWithSecret({"n", "N2", "openai", ""}, "ct", "nc", 4, "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("creating provider \"n\": ", 0), 0u) << dup.error().message;

  // The default credential cannot be written: the legacy secret written just
  // before it must not stay, and a new provider must not stay either.
  rawExec(pg() ? "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                 "'refused'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON "
                 "provider_credentials FOR EACH ROW EXECUTE FUNCTION refuse();"
               : "CREATE TRIGGER refuse BEFORE INSERT ON provider_credentials BEGIN "
                 "SELECT RAISE(ABORT, 'refused'); END;");
  // With the trigger in place, every insert into provider_credentials raises "refused". The
  // default credential for "p" does not exist yet, so this call must insert and therefore fails.
  auto set = store_->SetProviderSecret("p", "ct", "nc", 1, "abcd");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message.rfind("storing default provider credential for \"p\": ", 0), 0u)
      << set.error().message;
  // The legacy secret written earlier in the same call was rolled back with the failed credential
  // insert.
  EXPECT_FALSE(store_->GetProviderSecret("p"));

  // The whole create fails at the credential step, so neither the provider row nor its secret row
  // may remain.
  auto created = store_->CreateProviderWithSecret({"h", "H", "openai", ""}, "ct", "nc", 1, "abcd");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message.rfind("storing default provider credential for \"h\": ", 0),
            0u)
      << created.error().message;
  EXPECT_FALSE(store_->GetProvider("h"));
  EXPECT_EQ(rawCount("SELECT count(*) FROM provider_secrets WHERE provider_id = 'h'"), 0);

  // The store still works afterwards (no transaction left open).
  ASSERT_TRUE(store_->CreateProvider({"after", "A", "openai", ""}));
}

// SQLite stores these values as given, so the raw insert can put 4294967296 (2^32) into priority
// and 4294967297 into failover_max_attempts. Narrowing to a 32-bit int would turn them into 0 and
// 1. The store instead clamps both to INT_MAX.
TEST_P(CatalogueTest, WideNumbersInRowsAreHeldNotWrapped) {
  if (pg()) GTEST_SKIP() << "PostgreSQL's INTEGER columns refuse such values themselves";
  ASSERT_TRUE(store_->AddProviderCredential({"mid", "p", "", ""}, "k", "n", 1));
  rawExec(
      "INSERT INTO provider_credentials (id, provider_id, ciphertext, nonce, key_version, "
      "priority, created_at, updated_at) VALUES ('far', 'p', x'00', x'00', 1, 4294967296, "
      "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'); "
      "INSERT INTO models (id, provider_id, upstream_model_id, enabled, failover_max_attempts, "
      "created_at) VALUES ('m', 'p', 'u', 1, 4294967297, '2025-01-01T00:00:00Z')");
  auto creds = store_->ListProviderCredentials("p");
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 2u);
  // With priority clamped to INT_MAX, "far" sorts after "mid" (priority 100). A wrapped value of 0
  // would have put it first.
  EXPECT_EQ((*creds)[1].ID, "far");
  EXPECT_EQ((*creds)[1].Priority, std::numeric_limits<int>::max());
  EXPECT_EQ(store_->ResolveModel("m")->FailoverMaxAttempts, std::numeric_limits<int>::max());
}

TEST_P(CatalogueTest, ProjectsAndTheirCredentials) {
  ASSERT_TRUE(store_->AddProviderCredential({"cb", "p", "", ""}, "k", "n", 1));
  ASSERT_TRUE(store_->AddProviderCredential({"ca", "p", "", ""}, "k", "n", 1));
  // "later" is created with a later time than "team", so the project list must put "team" first.
  ASSERT_TRUE(store_->CreateProject({"later", "Later", "", at(2025, 2, 1)}));
  ASSERT_TRUE(store_->CreateProject({"team", "Team", "for the team", at(2025, 1, 1)}));
  auto dup = store_->CreateProject({"team", "Team", ""});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("creating project \"team\": ", 0), 0u);

  auto projects = store_->ListProjects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].ID, "team");
  EXPECT_EQ((*projects)[0].Description, "for the team");

  // Credentials are linked in the order cb then ca, and cb was also created first.
  ASSERT_TRUE(store_->AddProjectCredential("team", "cb"));
  ASSERT_TRUE(store_->AddProjectCredential("team", "ca"));
  // Linking the same credential to the same project twice is refused rather than ignored.
  auto twice = store_->AddProjectCredential("team", "ca");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message.rfind("linking credential \"ca\" to project \"team\": ", 0), 0u)
      << twice.error().message;
  // Both an unknown credential and an unknown project are refused.
  EXPECT_FALSE(store_->AddProjectCredential("team", "ghost"));
  EXPECT_FALSE(store_->AddProjectCredential("ghost", "ca"));

  auto linked = store_->ListProjectCredentialIDs("team");
  ASSERT_TRUE(linked);
  // The result is "ca" before "cb", which matches neither link order nor credential creation
  // order; both of those put "cb" first.
  EXPECT_EQ(*linked, (std::vector<std::string>{"ca", "cb"}));
  // A project with no links yields an empty list, not an error; the dereference relies on success.
  EXPECT_TRUE(store_->ListProjectCredentialIDs("later")->empty());
}

TEST_P(CatalogueTest, ModelsStoreDefaults) {
  // Failover attempts of 0 is read back as 3. "m5" has the earlier time, so it is listed first.
  ASSERT_TRUE(store_->CreateModel({"m0", "p", "up0", "", true, 0, at(2025, 1, 2)}));
  ASSERT_TRUE(store_->CreateModel({"m5", "p", "up5", "Five", false, 5, at(2025, 1, 1)}));
  auto list = store_->ListModels();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "m5");
  EXPECT_FALSE((*list)[0].Enabled);
  EXPECT_EQ((*list)[0].FailoverMaxAttempts, 5);
  EXPECT_EQ((*list)[1].FailoverMaxAttempts, 3);
  // For the defaulted model, EffectiveFailoverAttempts agrees with the stored 3.
  EXPECT_EQ((*list)[1].EffectiveFailoverAttempts(), 3);

  ASSERT_TRUE(store_->SetModelEnabled("m5", true));
  EXPECT_TRUE(store_->GetModel("m5")->Enabled);

  // A model for an unknown provider fails with the "creating model" prefix.
  auto orphan = store_->CreateModel({"x", "ghost", "up", ""});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("creating model \"x\": ", 0), 0u)
      << orphan.error().message;
  ASSERT_TRUE(store_->DeleteModel("m0"));
  EXPECT_EQ(store_->GetModel("m0").error().message, "model \"m0\" does not exist");
}

TEST_P(CatalogueTest, ResolveModelFindsWhatClientsMean) {
  // Names that collide: created first, so creation order alone would pick them.
  ASSERT_TRUE(store_->CreateModel({"early", "p", "late", "Twin", true, 3}));
  ASSERT_TRUE(store_->CreateModel({"by-upstream", "p", "shown", "", true, 3}));
  ASSERT_TRUE(store_->CreateModel({"gpt-4o", "p", "gpt-4o-2024-08-06", "GPT Four", true, 3}));
  ASSERT_TRUE(store_->CreateModel({"old", "p", "davinci", "", false, 3}));
  ASSERT_TRUE(store_->CreateModel({"zanto-ai-mini", "p", "mini", "", true, 3}));
  ASSERT_TRUE(store_->CreateModel({"late", "p", "up-late", "", true, 3}));
  ASSERT_TRUE(store_->CreateModel({"by-display", "p", "x", "shown", true, 3}));
  ASSERT_TRUE(store_->CreateModel({"twin-2", "p", "y", "Twin", true, 3}));

  struct Case {
    const char* name;
    const char* wantID;   // "" for not found
    const char* wantErr;  // when not found
  };
  // Lookups accept the ID, the ID under the public prefix (case-insensitive, with surrounding
  // spaces trimmed), the display name or the upstream ID. An ID that merely starts like the prefix
  // without a slash is looked up whole, and IDs compare case-sensitively. The error quotes the
  // name after the prefix and spaces are removed, except that a bare prefix is quoted as given.
  const Case cases[] = {
      {"gpt-4o", "gpt-4o", ""},
      {"zanto/gpt-4o", "gpt-4o", ""},
      {"ZANTO-AI/gpt-4o", "gpt-4o", ""},
      {"  gpt-4o ", "gpt-4o", ""},
      {"GPT Four", "gpt-4o", ""},
      {"gpt-4o-2024-08-06", "gpt-4o", ""},
      {"old", "old", ""},  // disabled models are returned
      {"zanto-ai-mini", "zanto-ai-mini", ""},
      {"GPT-4o", "", "model \"GPT-4o\" not found"},
      {"zanto/nope", "", "model \"nope\" not found"},
      // Models without a display name must not match an empty request.
      {"", "", "model \"\" not found"},
      {"   ", "", "model \"\" not found"},
      {"zanto/", "", "model \"zanto/\" not found"},
      // An ID beats an earlier model's upstream ID, a display name an
      // earlier upstream ID; equal display names go to the older model.
      {"late", "late", ""},
      {"zanto/late", "late", ""},
      {"shown", "by-display", ""},
      {"Twin", "early", ""},
  };
  for (const auto& c : cases) {
    auto m = store_->ResolveModel(c.name);
    // A non-empty wantID means the name must resolve to that model.
    if (*c.wantID) {
      ASSERT_TRUE(m) << quote(c.name) << ": " << m.error().message;
      EXPECT_EQ(m->ID, c.wantID) << quote(c.name);
    } else {
      // The streamed m->ID is evaluated only when the assertion fails, which is exactly when m
      // holds a model.
      ASSERT_FALSE(m) << quote(c.name) << " found " << m->ID;
      EXPECT_EQ(m.error().message, c.wantErr);
    }
  }
  // Resolution ignores the enabled flag, so callers must check Enabled themselves.
  auto old = store_->ResolveModel("old");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Enabled);
}

}  // namespace
}  // namespace zanto::store::test
