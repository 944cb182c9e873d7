// Setting a gateway up from the command line alone, on SQLite and on
// PostgreSQL, checked through the store afterwards.

#include <gtest/gtest.h>

#include <regex>

#include "store/store.hpp"
#include "support/cli_backend.hpp"
#include "vault/vault.hpp"

namespace zanto::testing {
namespace {

const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class CliAdmin : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = CliBackend::Make(GetParam(), dir_);
    if (!backend_) GTEST_SKIP() << "PostgreSQL not configured (ZANTO_TEST_PG_DSN)";
    cfg_ = backend_->configPath;
  }

  ProcessResult run(std::vector<std::string> args, bool withKey = true) {
    args.push_back("--config");
    args.push_back(cfg_);
    ProcessOptions o;
    if (withKey) {
      o.env["ZANTO_AI_MASTER_KEY"] = kMasterKey;
    } else {
      o.unsetEnv.push_back("ZANTO_AI_MASTER_KEY");
    }
    return runZanto(args, o);
  }

  std::unique_ptr<store::Store> open() {
    auto s = backend_->open();
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  TempDir dir_;
  std::unique_ptr<CliBackend> backend_;
  std::string cfg_;
};

TEST_P(CliAdmin, OperatorSetsUpAGateway) {
  auto r = run({"provider", "add", "--name", "OpenAI EU", "--api-key", "sk-live-abcd1234"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "provider \"OpenAI EU\" created (id=openai-eu) with base model \"gpt-4o-mini\" \u2192 "
            "\"gpt-4o-mini\"\n");
  EXPECT_EQ(r.err, "");

  r = run({"provider", "add", "--name", "Deep", "--kind", "DeepSeek", "--api-key", "abc",
           "--model", "ds", "--base-url", "https://api.example.com/v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"provider", "add", "--name", "Deep2", "--kind", "DeepSeek", "--api-key", "abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"deepseek-chat\" \u2192 \"deepseek-chat\""), std::string::npos);

  r = run({"provider", "credential", "add", "--provider", "openai-eu", "--api-key", "sk-backup-9876",
           "--label", "Backup Key"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("credential \"(openai-eu-backup-key-[0-9]{19})\" added for "
                                          "provider \"openai-eu\"\n")))
      << r.out;
  const std::string credID = m[1];

  r = run({"model", "enable", "--id", "fast", "--provider", "openai-eu", "--upstream", "gpt-4o",
           "--display-name", "Fast", "--failover", "5"},
          false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "model \"fast\" enabled\n");

  EXPECT_EQ(run({"project", "create", "--id", "team", "--name", "Team"}, false).out,
            "project \"team\" created\n");
  EXPECT_EQ(run({"project", "credential", "add", "--project", "team", "--credential", credID}, false).out,
            "credential \"" + credID + "\" linked to project \"team\"\n");
  EXPECT_EQ(run({"consumer", "create", "--id", "alice", "--name", "Alice", "--kind", "human",
                 "--project", "team"},
                false)
                .out,
            "consumer \"alice\" created\n");
  EXPECT_EQ(run({"consumer", "quota", "set", "--id", "alice", "--max-tokens", "-5"}, false).out,
            "quota set for consumer \"alice\" (max_tokens=-5)\n");
  EXPECT_EQ(run({"consumer", "quota", "set", "--id", "alice", "--max-tokens", "1000",
                 "--max-requests", "50"},
                false)
                .out,
            "quota set for consumer \"alice\" (max_tokens=1000)\n");

  r = run({"consumer", "key", "create", "--id", "alice", "--label", "laptop"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("consumer key created \\(shown once\\): (zt_ai_[0-9a-f]{64})\n")))
      << r.out;
  EXPECT_EQ(m[1].length(), 70u);
  r = run({"admin", "key", "create"}, false);
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("admin key created \\(shown once\\): (zt_admin_[0-9a-f]{64})\n")))
      << r.out;
  EXPECT_EQ(m[1].length(), 73u);

  EXPECT_EQ(run({"cache", "stats"}, false).out, "cache entries=0 total_hits=0\n");

  auto st = open();
  ASSERT_TRUE(st);
  auto p = st->GetProvider("openai-eu");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "OpenAI EU");
  EXPECT_EQ(p->Kind, "openai");
  EXPECT_EQ(st->GetProvider("deep")->Kind, "DeepSeek");
  EXPECT_EQ(st->GetProvider("deep")->BaseURL, "https://api.example.com/v1");

  auto creds = st->ListProviderCredentials("openai-eu");
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 2u);
  EXPECT_EQ((*creds)[0].ID, "openai-eu-default");
  EXPECT_EQ((*creds)[0].Last4, "1234");
  EXPECT_EQ((*creds)[1].ID, credID);
  EXPECT_EQ((*creds)[1].Label, "Backup Key");
  EXPECT_EQ((*creds)[1].Priority, 100);
  EXPECT_EQ((*creds)[1].Last4, "9876");
  EXPECT_EQ(st->ListProviderCredentials("deep")->at(0).Last4, "abc");

  // The stored keys open with the master key and are not stored in the clear.
  auto v = vault::Vault::New(*vault::Vault::DecodeMasterKey(kMasterKey), 1);
  auto sealed = st->GetProviderCredentialSecret(credID);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->KeyVersion, 1);
  EXPECT_EQ(sealed->Ciphertext.find("sk-backup"), std::string::npos);
  EXPECT_EQ(*v->Decrypt(sealed->Ciphertext, sealed->Nonce), "sk-backup-9876");

  auto base = st->ResolveModel("gpt-4o-mini");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->ProviderID, "openai-eu");
  EXPECT_EQ(base->UpstreamModelID, "gpt-4o-mini");
  EXPECT_EQ(base->FailoverMaxAttempts, 3);
  EXPECT_TRUE(base->Enabled);
  auto fast = st->ResolveModel("zanto/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->DisplayName, "Fast");
  EXPECT_EQ(fast->FailoverMaxAttempts, 5);

  auto alice = st->GetConsumer("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Kind, "human");
  EXPECT_EQ(alice->ProjectID, "team");
  EXPECT_TRUE(alice->Enabled);
  auto q = st->GetQuota("alice");
  ASSERT_TRUE(q && q->found);
  EXPECT_EQ(q->quota.Window, "month");
  EXPECT_EQ(q->quota.MaxTokens, 1000);
  EXPECT_EQ(q->quota.MaxRequests, 50);
  EXPECT_EQ(*st->ListProjectCredentialIDs("team"), std::vector<std::string>{credID});
  EXPECT_EQ(st->ListConsumerKeys("alice")->size(), 1u);
}

TEST_P(CliAdmin, FailuresKeepWhatWasStored) {
  // Without the master key the vault commands stop before writing.
  auto r = run({"provider", "add", "--name", "P", "--api-key", "k"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: ZANTO_AI_MASTER_KEY is required to encrypt or decrypt provider secrets\n");
  EXPECT_EQ(r.out, "");

  ASSERT_EQ(run({"provider", "add", "--name", "P", "--api-key", "k", "--model", "m"}).status, 0);
  // The second provider's model collides: the provider and its key stay.
  r = run({"provider", "add", "--name", "Q", "--api-key", "k2", "--model", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: creating model \"m\": ", 0), 0u) << r.err;
  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->GetProvider("q"));
  EXPECT_EQ(st->ListProviderCredentials("q")->size(), 1u);
  st.reset();

  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;
  } cases[] = {
      {{"provider", "add", "--name", "P", "--api-key", "k"}, "error: creating provider \"p\": "},
      {{"provider", "credential", "add", "--provider", "nope", "--api-key", "k"},
       "error: provider \"nope\" does not exist\n"},
      {{"model", "enable", "--id", "x", "--provider", "nope", "--upstream", "u"},
       "error: creating model \"x\": "},
      {{"consumer", "quota", "set", "--id", "ghost", "--max-tokens", "1"},
       "error: setting quota for consumer \"ghost\": "},
      {{"consumer", "key", "create", "--id", "ghost"}, "error: creating consumer key: "},
      {{"project", "credential", "add", "--project", "nope", "--credential", "nope"},
       "error: linking credential \"nope\" to project \"nope\": "},
      {{"cache", "flush"}, "unknown cache subcommand \"flush\"\n"},
      // The same rules as the admin API: IDs that could not be addressed,
      // texts beyond their bounds.
      {{"consumer", "create", "--id", "..", "--name", "C"},
       "error: --id must be 1 to 128 bytes of UTF-8 without control characters"},
      {{"project", "create", "--id", "p\x01", "--name", "P"}, "error: --id must be 1 to 128"},
      {{"model", "enable", "--id", std::string(129, 'm'), "--provider", "p", "--upstream", "u"},
       "error: --id must be 1 to 128"},
      {{"consumer", "create", "--id", "c2", "--name", std::string(257, 'n')},
       "error: --name must be at most 256 bytes of UTF-8 without NUL\n"},
      {{"project", "create", "--id", "p", "--name", "P", "--description", std::string(4097, 'd')},
       "error: --description must be at most 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto res = run(c.args);
    EXPECT_EQ(res.status, 1) << c.errPrefix;
    EXPECT_EQ(res.err.rfind(c.errPrefix, 0), 0u) << res.err;
    EXPECT_EQ(res.out, "");
  }
  ASSERT_EQ(run({"consumer", "create", "--id", "c", "--name", "C"}).status, 0);
  r = run({"consumer", "create", "--id", "c", "--name", "C"});
  EXPECT_EQ(r.err.rfind("error: creating consumer \"c\": ", 0), 0u) << r.err;
}

TEST_P(CliAdmin, KeysEndingInWideCharactersAndExtremePriorities) {
  // last4 holds four characters, not four bytes: the second key's last four
  // bytes begin inside a character.
  auto r = run({"provider", "add", "--name", "U", "--api-key", "sk-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"provider", "credential", "add", "--provider", "u", "--api-key", "x\xe2\x82\xac\xe2\x82\xac",
           "--priority", "2147483647"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"provider", "credential", "add", "--provider", "u", "--api-key", "k", "--priority",
           "-2147483648", "--label", "first"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto st = open();
  ASSERT_TRUE(st);
  auto creds = st->ListProviderCredentials("u");
  ASSERT_TRUE(creds) << creds.error().message;
  ASSERT_EQ(creds->size(), 3u);
  EXPECT_EQ((*creds)[0].Label, "first");
  EXPECT_EQ((*creds)[0].Priority, -2147483648LL);
  EXPECT_EQ((*creds)[1].ID, "u-default");
  EXPECT_EQ((*creds)[1].Last4, "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87");
  EXPECT_EQ((*creds)[2].Priority, 2147483647);
  EXPECT_EQ((*creds)[2].Last4, "x\xe2\x82\xac\xe2\x82\xac");
}

TEST_P(CliAdmin, CachePurgeAndStats) {
  auto st = open();
  ASSERT_TRUE(st);
  store::CacheEntry e;
  e.CacheKey = "k1";
  e.ConsumerID = "c";
  e.ModelID = "m";
  e.ResponseJSON = "{}";
  e.ExpiresAt = now() + std::chrono::hours(1);
  ASSERT_TRUE(st->PutCacheEntry(e));
  ASSERT_TRUE(st->IncrementCacheHit("k1"));
  e.CacheKey = "k2";
  e.ExpiresAt = now() - std::chrono::hours(1);
  ASSERT_TRUE(st->PutCacheEntry(e));
  st.reset();
  EXPECT_EQ(run({"cache", "stats"}, false).out, "cache entries=1 total_hits=1\n");
  EXPECT_EQ(run({"cache", "purge"}, false).out, "purged 2 cache entries\n");
  EXPECT_EQ(run({"cache", "purge"}, false).out, "purged 0 cache entries\n");
}

INSTANTIATE_TEST_SUITE_P(Drivers, CliAdmin, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
