// Provider kinds, base URLs, error summaries, header filtering and model lists:
// the parts of the upstream client that need no network.

#include "upstream/providers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/proxy_env.hpp"

namespace zanto::upstream {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

Target provider(std::string kind, std::string baseURL = "", std::string id = "p1") {
  return {std::move(id), std::move(kind), std::move(baseURL)};
}

TEST(Providers, DefaultBaseURLsAreHTTPSWithTheFixedPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai", "https://api.openai.com/v1"},
      {"google", "https://generativelanguage.googleapis.com/v1beta/openai"},
      {"deepseek", "https://api.deepseek.com/v1"},
      {"moonshot", "https://api.moonshot.cn/v1"},
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"zhipu", "https://open.bigmodel.cn/api/paas/v4"},
      {"anthropic", ""},
      {"huawei", ""},
      {"openai_compatible", ""},
      {"anthropic_messages", "https://api.anthropic.com"},
      {"anthropic_compatible", ""},
      {"OpenAI", ""},
      {"", ""},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(DefaultBaseURL(kind), want) << kind;
}

TEST(Providers, ResolvesBaseURLs) {
  EXPECT_EQ(NormalizeAPIBase("  https://x.test/v1///  "), "https://x.test/v1");
  EXPECT_EQ(NormalizeAPIBase("///"), "");

  struct Case {
    Target p;
    std::string base;
  };
  const std::vector<Case> cases = {
      {provider("openai", "https://proxy.test/v1///"), "https://proxy.test/v1"},
      {provider("openai", "   "), "https://api.openai.com/v1"},
      {provider("google"), "https://generativelanguage.googleapis.com/v1beta/openai"},
      {provider("anthropic"), ""},
      {provider("openai_compatible", " http://local.test:8080/v1/ "), "http://local.test:8080/v1"},
      {provider("nonsense"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveAPIBase(c.p), c.base) << c.p.Kind << " " << c.p.BaseURL;
    EXPECT_EQ(ProviderBaseURL(c.p), c.base) << c.p.Kind << " " << c.p.BaseURL;
  }
}

TEST(Providers, ModelsListURL) {
  auto ok = ModelsListURL(provider("openai", "https://proxy.test/v1///"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "https://proxy.test/v1/models");

  auto bad = ModelsListURL(provider("anthropic"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "provider kind \"anthropic\" has no default base URL; set base_url (OpenAI-compatible "
            "root ending before /models)");
}

TEST(Providers, ValidateProvider) {
  const std::string needsBase =
      " requires base_url (OpenAI-compatible root, e.g. " + kEllipsis + "/v1)";
  struct Case {
    Target p;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {provider("openai"), ""},
      {provider("zhipu", "", ""), ""},
      {provider("openai_compatible", "", "local"),
       "provider \"local\" (openai_compatible)" + needsBase},
      {provider("openai_compatible", "http://h.test/v1"), ""},
      {provider("anthropic", "  ", "discover"), "provider \"discover\" (anthropic)" + needsBase},
      {provider("huawei", "https://h.test/v1"), ""},
      {provider("OpenAI"), "provider kind \"OpenAI\" is not supported"},
      {provider(""), "provider kind \"\" is not supported"},
  };
  for (const auto& c : cases) {
    auto st = ValidateProvider(c.p);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.p.Kind << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.p.Kind;
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

// Messages kinds take the API root; the paths carry /v1, so a base that
// already ends in it is not doubled.
TEST(Providers, MessagesKinds) {
  struct Case {
    Target p;
    std::string base;    // ProviderBaseURL
    std::string models;  // ModelsListURL, or its error
    std::string auth;    // the key's header, as "name: value"
  };
  const std::vector<Case> cases = {
      {provider("anthropic_messages"), "https://api.anthropic.com",
       "https://api.anthropic.com/v1/models?limit=1000", "x-api-key: K"},
      {provider("anthropic_messages", "https://gw.test/v1/"), "https://gw.test",
       "https://gw.test/v1/models?limit=1000", "x-api-key: K"},
      {provider("anthropic_compatible", "https://bedrock.test/anthropic"),
       "https://bedrock.test/anthropic", "https://bedrock.test/anthropic/v1/models?limit=1000",
       "Authorization: Bearer K"},
      {provider("anthropic_compatible"), "",
       "provider kind \"anthropic_compatible\" has no default base URL; set base_url (the "
       "Messages API root, before /v1)",
       "Authorization: Bearer K"},
      {provider("openai", "https://x.test/v1"), "https://x.test/v1", "https://x.test/v1/models",
       "Authorization: Bearer K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderBaseURL(c.p), c.base) << c.p.Kind << " " << c.p.BaseURL;
    auto url = ModelsListURL(c.p);
    EXPECT_EQ(url ? *url : url.error().message, c.models) << c.p.Kind;
    auto h = authHeaders(c.p, "K");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].name + ": " + h[0].value, c.auth) << c.p.Kind;
  }
  EXPECT_TRUE(speaksMessages(provider("anthropic_compatible")));
  EXPECT_FALSE(speaksMessages(provider("anthropic")));  // an OpenAI-compatible proxy root
  auto st = ValidateProvider(provider("anthropic_compatible", " ", "bed"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "provider \"bed\" (anthropic_compatible) requires base_url (the "
            "Messages API root, e.g. https://" +
                kEllipsis + ")");
  EXPECT_TRUE(ValidateProvider(provider("anthropic_messages")));
}

TEST(Providers, RetryableStatus) {
  for (int s : {401, 403, 429, 500, 502, 503, 504, 529}) EXPECT_TRUE(RetryableStatus(s)) << s;
  for (int s : {200, 201, 301, 400, 404, 408, 409, 422, 501, 505, 0}) {
    EXPECT_FALSE(RetryableStatus(s)) << s;
  }
}

TEST(Providers, SummarizesUpstreamBodies) {
  const std::string plain1000(1000, 'x');
  const std::string longMessage(400, 'm');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})",
       "invalid_api_key: Incorrect API key"},
      {R"({"error":{"message":"Rate limited"}})", "Rate limited"},
      {R"({"error":{"message":"","code":"x"},"message":"top level"})", "top level"},
      {R"({"message":"only top"})", "only top"},
      {R"({"Error":{"MESSAGE":"any case","Code":"c"}})", "c: any case"},
      {R"({"error":{"message":null,"code":null},"message":null})",
       R"({"error":{"message":null,"code":null},"message":null})"},
      // Shapes that do not decode fall back to the text.
      {R"(  {"error":{"message":"numeric code","code":429}}  )",
       R"({"error":{"message":"numeric code","code":429}})"},
      {R"({"error":"just a string"})", R"({"error":"just a string"})"},
      {R"(["error"])", R"(["error"])"},
      {"null", "null"},
      {"Bad Gateway\n", "Bad Gateway"},
      {"", "(empty body)"},
      {" \n\t ", "(empty body)"},
      {plain1000, std::string(280, 'x') + kEllipsis},
      {R"({"error":{"message":")" + longMessage + R"("}})", std::string(280, 'm') + kEllipsis},
      {std::string(280, 'y'), std::string(280, 'y')},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(summarizeUpstreamBody(body), want) << body.substr(0, 80);
  }
}

TEST(Providers, CanonicalHeaderKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"te", "Te"},
      {"etag", "Etag"},
      {"x-ratelimit-remaining-tokens", "X-Ratelimit-Remaining-Tokens"},
      {"openai-processing-ms", "Openai-Processing-Ms"},
      {"bad header", "bad header"},
      {"we\xC3\xAFrd", "we\xC3\xAFrd"},
      {"-x", "-X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(Providers, FilterHeadersDropsHopByHopAndKeepsTheRestInOrder) {
  const Headers in = {
      {"content-type", "text/event-stream"},
      {"Transfer-Encoding", "chunked"},
      {"connection", "keep-alive"},
      {"Keep-Alive", "timeout=5"},
      {"CONTENT-LENGTH", "42"},
      {"x-custom", "a"},
      {"Proxy-Authenticate", "Basic"},
      {"proxy-authorization", "Basic eA=="},
      {"TE", "trailers"},
      {"Trailers", "X"},
      {"upgrade", "h2c"},
      {"X-Custom", "b"},
      {"Set-Cookie", "k=v"},
      {"access-control-allow-origin", "*"},
      {"X-Zanto-Cache", "HIT"},
      {"Bad Name", "x"},
      {"X-Last", "z"},
  };
  // Hop-by-hop headers, Content-Length, the headers of the gateway's own
  // origin and names that are not tokens are dropped.
  const Headers want = {
      {"Content-Type", "text/event-stream"}, {"X-Custom", "a"}, {"X-Custom", "b"}, {"X-Last", "z"}};
  const Headers got = filterHeaders(in);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
  }
}

TEST(Providers, ParsesModelListsAndDiagnosesFailures) {
  const std::string url = "https://u.test/v1/models";
  const std::string ell = kEllipsis;
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> failures = {
      {401, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})",
       "API key rejected by " + url + " (HTTP 401): invalid_api_key: Incorrect API key"},
      {403, "", "API key rejected by " + url + " (HTTP 403): (empty body)"},
      {404, "not here",
       "models endpoint not found at " + url +
           " (HTTP 404). Check base_url ends at the OpenAI-compatible root (" + ell + "/v1), not " +
           ell + "/v1/models. Body: not here"},
      {500, "oops", "upstream " + url + " returned HTTP 500: oops"},
      {302, "", "upstream " + url + " returned HTTP 302: (empty body)"},
  };
  for (const auto& c : failures) {
    auto r = parseUpstreamModels(url, c.status, c.body);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message, c.error);
  }

  for (const std::string body : {"<html>", R"({"data":"x"})", R"({"data":[{"id":7}]})", "[1]"}) {
    auto r = parseUpstreamModels(url, 200, body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message.rfind("parsing models JSON from " + url + ": ", 0), 0u)
        << r.error().message;
  }

  auto r = parseUpstreamModels(
      url, 200,
      R"({"object":"list","data":[{"id":"b","owned_by":"first"},{"id":" a ","owned_by":"acme"},)"
      R"({"id":"b","owned_by":"second"},{"id":""},{"id":"  "},null,{"owned_by":"x"}]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "a");
  EXPECT_EQ((*r)[0].OwnedBy, "acme");
  EXPECT_EQ((*r)[1].ID, "b");
  EXPECT_EQ((*r)[1].OwnedBy, "first");

  for (const std::string body : {"{}", "null", R"({"data":null})", R"({"data":[]})"}) {
    auto empty = parseUpstreamModels(url, 200, body);
    ASSERT_TRUE(empty) << body << ": " << empty.error().message;
    EXPECT_TRUE(empty->empty()) << body;
  }
}

TEST(ProxyConfig, ChoosesTheProxyPerSchemeAndHonoursNoProxy) {
  struct Case {
    std::string http, https, noProxy, scheme, host;
    int port;
    std::string want;
  };
  const std::string hp = "http://proxy.test:3128";
  const std::vector<Case> cases = {
      {hp, "", "", "http", "api.test", 80, hp},
      {hp, "", "", "https", "api.test", 443, ""},
      {"", "proxy.test:8443", "", "https", "api.test", 443, "http://proxy.test:8443"},
      {"", "socks5://s.test:1080", "", "https", "api.test", 443, "socks5://s.test:1080"},
      // Loopback and localhost always go direct.
      {hp, hp, "", "http", "localhost", 80, ""},
      {hp, hp, "", "http", "127.0.0.1", 8080, ""},
      {hp, hp, "", "http", "127.9.9.9", 80, ""},
      {hp, hp, "", "http", "::1", 80, ""},
      // Domains: plain names match themselves and subdomains; a leading dot or
      // "*." only subdomains; case and spaces do not matter.
      {hp, hp, "api.test", "https", "api.test", 443, ""},
      {hp, hp, " API.test ", "https", "eu.api.test", 443, ""},
      {hp, hp, "api.test", "https", "notapi.test", 443, hp},
      {hp, hp, ".api.test", "https", "api.test", 443, hp},
      {hp, hp, ".api.test", "https", "eu.api.test", 443, ""},
      {hp, hp, "*.api.test", "https", "eu.api.test", 443, ""},
      {hp, hp, "other.test, api.test", "https", "api.test", 443, ""},
      {hp, hp, "*", "https", "anything.test", 443, ""},
      // Ports.
      {hp, hp, "api.test:8443", "https", "api.test", 443, hp},
      {hp, hp, "api.test:443", "https", "api.test", 443, ""},
      // Addresses and ranges.
      {hp, hp, "10.1.2.3", "http", "10.1.2.3", 80, ""},
      {hp, hp, "10.0.0.0/8", "http", "10.200.0.1", 80, ""},
      {hp, hp, "10.0.0.0/8", "http", "11.0.0.1", 80, hp},
      {hp, hp, "fd00::/8", "http", "fd12::1", 80, ""},
      {hp, hp, "[fd00::1]:8080", "http", "fd00::1", 8080, ""},
      {hp, hp, "10.0.0.0/8", "http", "api.test", 80, hp},
  };
  for (const auto& c : cases) {
    ProxyConfig cfg(c.http, c.https, c.noProxy);
    EXPECT_EQ(cfg.proxyFor(c.scheme, c.host, c.port), c.want)
        << c.noProxy << " " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace zanto::upstream
