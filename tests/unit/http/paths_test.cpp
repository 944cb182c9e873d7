// Request paths: the canonical form, the redirect target to it, and routes
// matched on the escaped path.

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/server.hpp"

namespace zanto::http {
namespace {

TEST(CanonicalRedirectTarget, StaysOnTheOriginAndEscapesWhatCannotStandInAHeader) {
  struct Case {
    std::string rawPath, rawQuery, want;
  } cases[] = {
      {"/x/../%5Cevil.example/", "", "/%5Cevil.example/"},
      {"/x/../\\evil.example/", "", "/%5Cevil.example/"},
      {"//evil.example/a", "", "/evil.example/a"},
      // An escaped slash belongs to its segment, and stays escaped.
      {"/%2F%2Fevil.example/..", "", "/"},
      {"/./%2F%2Fevil.example", "", "/%2F%2Fevil.example"},
      {"/admin/v1/models/meta%2Fllama-3/./", "", "/admin/v1/models/meta%2Fllama-3/"},
      {"/x/%2e%2E%2Fy", "", "/x/..%2Fy"},
      {"/..//%2e%2e/evil.example", "", "/evil.example"},
      {"//%0D%0ASet-Cookie:%20pwn=1", "", "/%0D%0ASet-Cookie:%20pwn=1"},
      {"/portal/%2e%2e/admin/v1/providers", "x=1", "/admin/v1/providers?x=1"},
      {"/v1/./models", "", "/v1/models"},
      {"/a/b/", "", "/a/b/"},
      {"/caf%C3%A9/%25/%22q%22", "", "/caf%C3%A9/%25/%22q%22"},
      {"/a:b@c!$&'()*+,;=-._~", "", "/a:b@c!$&'()*+,;=-._~"},
      {"/a/../b", "q=1&r=%20x", "/b?q=1&r=%20x"},
      {"/a", "x=\\y\x7f", "/a?x=%5Cy%7F"},
      {"/%zz", "", "/"},
  };
  for (const auto& c : cases) {
    auto got = canonicalRedirectTarget(c.rawPath, c.rawQuery);
    EXPECT_EQ(got, c.want) << c.rawPath << "?" << c.rawQuery;
    EXPECT_FALSE(got.rfind("//", 0) == 0 || got.rfind("/\\", 0) == 0) << got;
    // Following the redirect lands on a path that needs none.
    EXPECT_TRUE(isCanonicalPath(got.substr(0, got.find('?')))) << got;
  }
}

TEST(CanonicalPath, DotAndEmptySegmentsAreNotEscapedSlashesAre) {
  struct Case {
    std::string rawPath;
    bool canonical;
  } cases[] = {
      {"/", true},       {"/a/b", true},    {"/a/b/", true},        {"/a%2Fb", true},
      {"/..%2Fx", true}, {"/a/%2E", false}, {"/a/%2e%2E/b", false}, {"/a//b", false},
      {"//a", false},    {"/a/.", false},   {"*", false},           {"/%zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCanonicalPath(c.rawPath), c.canonical) << c.rawPath;
}

TEST(PatternSet, MatchesEscapedPathsSegmentBySegment) {
  PatternSet ps;
  ps.add("DELETE /admin/v1/models/{id}");
  ps.add("DELETE /admin/v1/providers/{id}/credentials/{credId}");
  ps.add("/admin/v1/");
  struct Case {
    std::string path;
    size_t index;
    std::vector<std::string> params;
  } cases[] = {
      {"/admin/v1/models/meta%2Fllama-3", 0, {"meta/llama-3"}},
      {"/admin/v1/models/..%2F..%2Fx", 0, {"../../x"}},
      {"/admin/v1/models/a%20b%25", 0, {"a b%"}},
      {"/admin/v1/provider%73/p%2Fq/credentials/c", 1, {"p/q", "c"}},
      // Unescaped, the slash separates: this is no model.
      {"/admin/v1/models/meta/llama-3", 2, {}},
  };
  for (const auto& c : cases) {
    auto r = ps.find("DELETE", c.path);
    ASSERT_TRUE(r.match) << c.path;
    EXPECT_EQ(r.match->index, c.index) << c.path;
    std::vector<std::string> got;
    for (const auto& kv : r.match->params) got.push_back(kv.second);
    EXPECT_EQ(got, c.params) << c.path;
  }
  EXPECT_FALSE(ps.find("DELETE", "/admin/v1/models/%zz").match);
}

// A route's dialect belongs to its path: refusals made before the method is
// matched (a missing key on GET /v1/messages) speak it too.
TEST(RouterDialect, APathsDialectHoldsUnderEveryMethod) {
  Router r;
  Handler none = [](Exchange&) -> boost::asio::awaitable<void> { co_return; };
  r.handle("POST /v1/chat/completions", none);
  r.handle("POST /v1/messages", none, Dialect::Anthropic);
  r.handle("POST /v1/responses", none, Dialect::Responses);
  struct Case {
    std::string path;
    Dialect want;
  } cases[] = {
      {"/v1/messages", Dialect::Anthropic},     {"/v1/respons%65s", Dialect::Responses},
      {"/v1/chat/completions", Dialect::OpenAI}, {"/v1/messages/x", Dialect::OpenAI},
      {"/nowhere", Dialect::OpenAI},
  };
  for (const auto& c : cases) EXPECT_EQ(r.dialectOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zanto::http
