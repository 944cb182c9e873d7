// Consumers, keys and quotas.

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using ConsumersTest = StoreTest;

// Every test here runs once per driver, named by the driver.
INSTANTIATE_TEST_SUITE_P(Drivers, ConsumersTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(ConsumersTest, CreateChecksKindsAndDefaults) {
  struct Case {
    const char* id;
    const char* kind;
    const char* wantKind;  // "" when creation must fail
  };
  // An empty kind is stored as "agent". The three lowercase kinds are accepted as given, and
  // anything else fails, including a different letter case.
  const Case cases[] = {
      {"a", "", "agent"}, {"h", "human", "human"}, {"s", "system", "system"},
      {"r", "robot", ""}, {"H", "Human", ""},
  };
  for (const auto& c : cases) {
    auto st = store_->CreateConsumer({c.id, "Name", c.kind, ""});
    if (!*c.wantKind) {
      ASSERT_FALSE(st) << c.kind;
      EXPECT_EQ(st.error().message,
                "consumer kind " + quote(c.kind) + " is invalid (use human, system, or agent)");
      // Validation happens before any insert, so a rejected kind leaves no row behind.
      EXPECT_FALSE(store_->GetConsumer(c.id)) << "nothing stored for " << c.kind;
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    auto got = store_->GetConsumer(c.id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Kind, c.wantKind);
    EXPECT_TRUE(got->Enabled) << "a fresh record counts as enabled";
  }
  // An explicit false together with a creation time keeps the consumer disabled.
  ASSERT_TRUE(store_->CreateConsumer({"off", "Off", "agent", "proj-x", false, at(2025, 1, 1)}));
  auto off = store_->GetConsumer("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->ProjectID, "proj-x");  // projects are not checked

  // A duplicate ID fails with the "creating consumer" prefix followed by driver text.
  auto dup = store_->CreateConsumer({"a", "Again", "", ""});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("creating consumer \"a\": ", 0), 0u) << dup.error().message;
  EXPECT_EQ(store_->GetConsumer("zz").error().message, "consumer \"zz\" does not exist");
}

// A personal consumer keeps whose it is: found by issuer and subject, one
// per person, untouched by updates; an unowned consumer can be claimed once.
TEST_P(ConsumersTest, OwnersOfPersonalConsumers) {
  // The last two fields are the owner's issuer and subject, which tie this consumer to one person.
  Consumer jane{"oidc-jane", "jane", "human", "", true, at(2025, 1, 1), "https://idp", "sub-a"};
  ASSERT_TRUE(store_->CreateConsumer(jane));
  ASSERT_TRUE(store_->CreateConsumer({"plain", "Plain", "agent", ""}));
  auto got = store_->GetConsumer("oidc-jane");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->OwnerIssuer, "https://idp");
  EXPECT_EQ(got->OwnerSubject, "sub-a");

  // The result separates errors from absence. Success with an empty value means no consumer has
  // that owner.
  auto found = store_->FindConsumerByOwner("https://idp", "sub-a");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, "oidc-jane");
  // Subjects compare case-sensitively and the issuer must match too. An empty pair finds nothing,
  // even though "plain" was created without an owner.
  for (auto [iss, sub] : {std::pair<std::string, std::string>{"https://idp", "SUB-A"},
                          {"https://other", "sub-a"},
                          {"", ""}}) {
    auto none = store_->FindConsumerByOwner(iss, sub);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none) << iss << " " << sub;
  }
  // The same person cannot own two.
  EXPECT_FALSE(store_->CreateConsumer(
      {"oidc-jane-2", "jane", "human", "", true, at(2025, 1, 2), "https://idp", "sub-a"}));

  // Updates leave the owner alone.
  jane.Name = "Jane D";
  jane.OwnerSubject = "sub-x";
  // The update is applied but the changed OwnerSubject is ignored; only a claim sets the owner.
  ASSERT_TRUE(store_->UpdateConsumer(jane));
  EXPECT_EQ(store_->GetConsumer("oidc-jane")->OwnerSubject, "sub-a");

  // Any store error counts as a test failure. A successful call returns whether the claim took
  // place, and the lambda reduces both to one bool.
  auto claim = [&](const std::string& id, const std::string& sub) {
    auto r = store_->ClaimConsumer(id, "https://idp", sub);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  // An already owned consumer and an unknown ID both give a successful "not claimed" rather than
  // an error. An unowned consumer can be claimed exactly once.
  EXPECT_FALSE(claim("oidc-jane", "sub-b"));  // owned already
  EXPECT_FALSE(claim("missing", "sub-b"));
  EXPECT_TRUE(claim("plain", "sub-b"));
  EXPECT_FALSE(claim("plain", "sub-c"));
  EXPECT_EQ(store_->GetConsumer("plain")->OwnerSubject, "sub-b");
  // After the claim, the new owner finds the consumer through the owner lookup.
  EXPECT_EQ((*store_->FindConsumerByOwner("https://idp", "sub-b"))->ID, "plain");
}

TEST_P(ConsumersTest, ListAndUpdate) {
  ASSERT_TRUE(store_->CreateConsumer({"b", "B", "human", "", true, at(2025, 2, 1)}));
  ASSERT_TRUE(store_->CreateConsumer({"a", "A", "agent", "", true, at(2025, 1, 1)}));
  // A row written with an empty kind reads as the default kind.
  rawExec("UPDATE consumers SET kind = '' WHERE id = 'a'");
  auto list = store_->ListConsumers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Listed by creation time: "a" has the earlier time even though it was created second.
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[0].Kind, "agent");

  // Update changes name, kind, project and enabled flag. The later creation time passed in is
  // ignored, so CreatedAt keeps its original value.
  ASSERT_TRUE(store_->UpdateConsumer({"b", "Bee", "system", "team", false, at(2030, 1, 1)}));
  auto b = store_->GetConsumer("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "Bee");
  EXPECT_EQ(b->Kind, "system");
  EXPECT_EQ(b->ProjectID, "team");
  EXPECT_FALSE(b->Enabled);
  EXPECT_EQ(b->CreatedAt, at(2025, 2, 1));

  // Unlike create, update does not default an empty kind and rejects it.
  auto empty = store_->UpdateConsumer({"b", "Bee", "", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "consumer kind \"\" is invalid (use human, system, or agent)");
  auto missing = store_->UpdateConsumer({"zz", "Z", "agent", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "consumer \"zz\" does not exist");
  EXPECT_EQ(store_->DeleteConsumer("zz").error().message, "consumer \"zz\" does not exist");
}

TEST_P(ConsumersTest, KeyLookupFollowsConsumerAndRevocation) {
  ASSERT_TRUE(store_->CreateConsumer({"c", "C", "human", ""}));
  ASSERT_TRUE(store_->CreateConsumer({"d", "D", "human", ""}));
  ASSERT_TRUE(store_->CreateConsumerKey("c", "laptop", "h1"));

  // Maps the lookup to the owning consumer's ID. "<not found>" covers a successful miss; "<error>"
  // is a failed call, which is also recorded as a test failure.
  auto lookup = [&](const char* hash) {
    auto r = store_->LookupConsumerKey(hash);
    EXPECT_TRUE(r) << r.error().message;
    return r ? (r->found ? r->consumerID : std::string("<not found>")) : "<error>";
  };
  EXPECT_EQ(lookup("h1"), "c");
  EXPECT_EQ(lookup("unknown"), "<not found>");

  // Disabling the consumer hides its key from lookup without revoking it, so re-enabling brings
  // the key back.
  ASSERT_TRUE(store_->UpdateConsumer({"c", "C", "human", "", false}));
  EXPECT_EQ(lookup("h1"), "<not found>");
  ASSERT_TRUE(store_->UpdateConsumer({"c", "C", "human", "", true}));
  EXPECT_EQ(lookup("h1"), "c");

  // Another consumer's ID does not revoke the key.
  auto wrong = store_->RevokeConsumerKey("d", "h1");
  // Revocation is scoped to the consumer named, so another consumer's ID leaves the key active.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "consumer key not found or already revoked");
  EXPECT_EQ(lookup("h1"), "c");

  ASSERT_TRUE(store_->RevokeConsumerKey("c", "h1"));
  EXPECT_EQ(lookup("h1"), "<not found>");
  // A second revoke gets the same message as an unknown key.
  auto again = store_->RevokeConsumerKey("c", "h1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "consumer key not found or already revoked");

  auto orphan = store_->CreateConsumerKey("ghost", "", "h2");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("creating consumer key: ", 0), 0u)
      << orphan.error().message;
  // Key hashes are unique across all consumers, not just within one.
  auto dup = store_->CreateConsumerKey("d", "", "h1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("creating consumer key: ", 0), 0u);
}

TEST_P(ConsumersTest, ListKeysNewestFirstWithRevokedOnes) {
  ASSERT_TRUE(store_->CreateConsumer({"c", "C", "human", ""}));
  ASSERT_TRUE(store_->CreateConsumerKey("c", "first", "h1"));
  ASSERT_TRUE(store_->CreateConsumerKey("c", "second", "h2"));
  // Spread the creation times so their text order is certain.
  rawExec("UPDATE consumer_keys SET created_at = '2025-01-01T00:00:00Z' WHERE hash = 'h1'");
  rawExec("UPDATE consumer_keys SET created_at = '2025-01-02T00:00:00Z' WHERE hash = 'h2'");
  ASSERT_TRUE(store_->RevokeConsumerKey("c", "h1"));

  auto keys = store_->ListConsumerKeys("c");
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 2u);
  // Newest first, with revoked keys still listed and flagged. The ID field carries the hash that
  // was passed in.
  EXPECT_EQ((*keys)[0].ID, "h2");
  EXPECT_EQ((*keys)[0].Label, "second");
  EXPECT_FALSE((*keys)[0].Revoked);
  EXPECT_EQ((*keys)[1].ID, "h1");
  EXPECT_EQ((*keys)[1].ConsumerID, "c");
  EXPECT_TRUE((*keys)[1].Revoked);
  EXPECT_EQ((*keys)[1].CreatedAt, at(2025, 1, 1));
  // An unknown consumer yields an empty list rather than an error.
  EXPECT_TRUE(store_->ListConsumerKeys("nobody")->empty());
}

TEST_P(ConsumersTest, AdminKeys) {
  ASSERT_TRUE(store_->CreateAdminKey("ops", "a1"));
  // LookupAdminKey reports only whether an active key has that hash.
  EXPECT_TRUE(*store_->LookupAdminKey("a1"));
  EXPECT_FALSE(*store_->LookupAdminKey("a2"));
  auto dup = store_->CreateAdminKey("again", "a1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("creating admin key: ", 0), 0u);
  // There is no revoke call here; setting revoked_at directly is enough to stop the key from
  // matching.
  rawExec("UPDATE admin_keys SET revoked_at = '2025-01-01T00:00:00Z' WHERE hash = 'a1'");
  EXPECT_FALSE(*store_->LookupAdminKey("a1"));
}

TEST_P(ConsumersTest, QuotasReplaceWholeRows) {
  ASSERT_TRUE(store_->CreateConsumer({"c", "C", "human", ""}));
  auto none = store_->GetQuota("c");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  // An empty window is stored as "month".
  ASSERT_TRUE(store_->SetQuota({"c", "", 1000, 10}));
  auto q1 = store_->GetQuota("c");
  ASSERT_TRUE(q1) << q1.error().message;
  ASSERT_TRUE(q1->found);
  EXPECT_EQ(q1->quota.ConsumerID, "c");
  EXPECT_EQ(q1->quota.Window, "month");
  EXPECT_EQ(q1->quota.MaxTokens, 1000);
  EXPECT_EQ(q1->quota.MaxRequests, 10);

  // A limit left out later removes the earlier one.
  ASSERT_TRUE(store_->SetQuota({"c", "week", int64_t{1} << 40, std::nullopt}));
  auto q2 = store_->GetQuota("c");
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->quota.Window, "week");
  EXPECT_EQ(q2->quota.MaxTokens, int64_t{1} << 40);
  EXPECT_FALSE(q2->quota.MaxRequests.has_value());
  // Still one row after the second set, so the call updated the row rather than adding one.
  EXPECT_EQ(rawCount("SELECT count(*) FROM quotas"), 1);

  // A quota for an unknown consumer fails with the "setting quota" prefix.
  auto orphan = store_->SetQuota({"ghost", "", 1, 1});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("setting quota for consumer \"ghost\": ", 0), 0u)
      << orphan.error().message;
}

}  // namespace
}  // namespace zanto::store::test
