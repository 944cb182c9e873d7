// A consumer whose project is linked to some of a provider's credentials is
// served with those only, through every failover attempt; a consumer without
// a project, or whose project links none, may use them all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

class ProxyProjects : public ::testing::TestWithParam<std::string> {};

TEST_P(ProxyProjects, ACallerIsServedOnlyWithItsProjectsCredentials) {
  if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
    GTEST_SKIP() << "no PostgreSQL";
  // Credentials in the order they are tried: k1 (sk-key-1), k2 (sk-key-2),
  // then the provider's own (sk-default).
  ProxyFixture f(ProxySetup{.driver = GetParam(), .credentials = 2});
  ASSERT_EQ(f.credentialIDs.size(), 2u);
  auto cli = [&](std::vector<std::string> args) {
    auto r = f.gw->cli(std::move(args));
    ASSERT_EQ(r.status, 0) << r.err;
  };
  cli({"provider", "add", "--name", "Other", "--kind", "openai_compatible", "--base-url",
       f.upstream.baseURL(), "--api-key", "sk-other", "--model", "o"});
  // "team" skips the first credential in line; "others" links only another
  // provider's credential; "empty" links nothing.
  cli({"project", "create", "--id", "team", "--name", "Team"});
  cli({"project", "credential", "add", "--project", "team", "--credential", f.credentialIDs[1]});
  cli({"project", "credential", "add", "--project", "team", "--credential", "up-default"});
  cli({"project", "create", "--id", "others", "--name", "Others"});
  cli({"project", "credential", "add", "--project", "others", "--credential", "other-default"});
  cli({"project", "create", "--id", "empty", "--name", "Empty"});
  std::map<std::string, std::string> keys{{"alice", f.key}};
  for (const auto& [consumer, project] : {std::pair<std::string, std::string>{"bob", "team"},
                                          {"carol", "empty"},
                                          {"dave", "others"}}) {
    cli({"consumer", "create", "--id", consumer, "--name", consumer, "--project", project});
    keys[consumer] = f.gw->createConsumerKey(consumer);
  }
  f.gw->settle();

  struct Case {
    std::string name, consumer;
    int failing;  // leading attempts answered 503, which fails over
    long status;
    std::vector<std::string> keysTried;
    std::string error;  // part of the answer's message, when no upstream is called
  } cases[] = {
      {"project", "bob", 0, 200, {"sk-key-2"}, ""},
      {"project, failing over", "bob", 1, 200, {"sk-key-2", "sk-default"}, ""},
      // The linked ones failing does not fall through to the others.
      {"project, all linked failing", "bob", 2, 503, {"sk-key-2", "sk-default"}, ""},
      {"no project, all failing", "alice", 3, 503, {"sk-key-1", "sk-key-2", "sk-default"}, ""},
      {"project without links", "carol", 1, 200, {"sk-key-1", "sk-key-2"}, ""},
      {"project of another provider",
       "dave",
       0,
       500,
       {},
       R"(no project credentials available for consumer \"dave\" on provider \"up\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.failing; ++i)
      f.upstream.enqueue(jsonAnswer(503, R"({"error":{"message":"overloaded"}})"));
    const size_t before = f.upstream.requestCount();
    auto r =
        httpPost(f.url("/v1/chat/completions"), kChat,
                 {"Authorization: Bearer " + keys[c.consumer], "Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
    auto reqs = f.upstream.requests();
    std::vector<std::string> tried;
    for (size_t i = before; i < reqs.size(); ++i) {
      std::string auth = reqs[i].header("Authorization");
      tried.push_back(auth.starts_with("Bearer ") ? auth.substr(7) : auth);
    }
    EXPECT_EQ(tried, c.keysTried);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ProxyProjects, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
