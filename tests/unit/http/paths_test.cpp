// Request paths: the redirect target to a path's canonical form.

#include <gtest/gtest.h>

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
      {"/%2F%2Fevil.example", "", "/evil.example"},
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
    std::string decoded;
    ASSERT_TRUE(unescapePath(got.substr(0, got.find('?')), decoded)) << got;
    EXPECT_EQ(cleanPath(decoded), decoded) << got;
  }
}

}  // namespace
}  // namespace zanto::http
