// Choosing the login method and the consumer-key login.

#include "login/key_login.hpp"

#include <iostream>
#include <string>

#include "common/strings.hpp"
#include "login/http.hpp"

namespace zanto::login {

namespace {

constexpr std::size_t kValidationExcerpt = 2048;

}  // namespace

std::string chooseMethodInteractive(const GatewayDiscovery& d, std::istream& in,
                                    std::ostream& err) {
  if (!d.HasOIDC()) {
    err << "Gateway has no SSO \u2014 logging in with a consumer API key (zt_ai_\u2026).\n"
        << "(Admin keys zt_admin_\u2026 are for the portal/API only, not this login.)\n";
    err.flush();
    return "key";
  }
  err << "Gateway login methods:\n"
      << "  1) SSO (redirect to IdP)\n"
      << "  2) Consumer API key (zt_ai_\u2026)\n"
      << "Choose [1/2] (default 1): ";
  err.flush();
  std::string line;
  std::getline(in, line);  // a failed read leaves what was read so far
  const std::string answer(trimSpace(line));
  if (answer == "2" || toLowerASCII(answer) == "key") return "key";
  return "sso";
}

Result<std::string> promptConsumerKey(std::istream& in, std::ostream& err) {
  err << "Consumer API key (zt_ai_\u2026): ";
  err.flush();
  std::string line;
  std::getline(in, line);
  if (in.eof() || in.fail()) {
    in.clear();
    return fail(in.bad() ? "reading api key: read error" : "reading api key: EOF");
  }
  return std::string(trimSpace(line));
}

Status validateConsumerKey(const std::string& v1BaseURL, const std::string& key,
                           Deadline deadline) {
  std::string base = v1BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto reply =
      httpRequest("GET", base + "/models", {{"Authorization", "Bearer " + key}}, "", deadline);
  if (!reply) return wrap("validating key against gateway", reply.error());
  if (reply->status == 401) return fail("invalid consumer key (gateway returned 401)");
  if (reply->status < 300) return ok();
  const std::string_view excerpt = std::string_view(reply->body).substr(0, kValidationExcerpt);
  return fail("validating key: HTTP " + std::to_string(reply->status) + ": " +
              std::string(trimSpace(excerpt)));
}

Result<LoginResult> LoginWithConsumerKey(const std::string& gatewayURL,
                                         const std::string& v1BaseURL, const std::string& rawKey,
                                         Deadline deadline) {
  const std::string key(trimSpace(rawKey));
  if (key.empty()) return fail("consumer API key is required");
  if (hasPrefix(key, "zt_admin_"))
    return fail(
        "refusing zt_admin_\u2026 key \u2014 that is for portal/admin only; use a consumer key "
        "zt_ai_\u2026 (create one under Consumers, or via SSO login)");
  if (!hasPrefix(key, "zt_ai_"))
    return fail("expected a consumer key starting with zt_ai_ (got a different prefix)");
  auto url = NormalizeGatewayURL(gatewayURL);
  if (!url) return std::unexpected(url.error());
  const std::string v1 = v1BaseURL.empty() ? *url + "/v1" : v1BaseURL;
  if (auto st = validateConsumerKey(v1, key, deadline); !st) return std::unexpected(st.error());

  Credentials c;
  c.GatewayURL = *url;
  c.V1BaseURL = v1;
  c.Method = "consumer_key";
  c.Bearer = key;
  c.ConsumerKey = key;
  if (auto st = Save(c); !st) return std::unexpected(st.error());
  return LoginResult{std::move(c), key};
}

Result<LoginResult> LoginFromURL(std::string_view rawURL, std::string_view method,
                                 std::string_view key, bool openBrowser, bool mintKey,
                                 Deadline deadline) {
  auto url = NormalizeGatewayURL(rawURL);
  if (!url) return std::unexpected(url.error());
  auto d = FetchGatewayDiscovery(*url, deadline);
  if (!d) return std::unexpected(d.error());

  std::string word;
  if (!key.empty()) {
    word = "key";
  } else {
    word = toLowerASCII(trimSpace(method));
    if (word.empty()) word = chooseMethodInteractive(*d, std::cin, std::cerr);
  }

  if (word == "sso" || word == "idp" || word == "oidc") {
    if (!d->HasOIDC())
      return fail("this gateway has no OIDC SSO configured \u2014 use: zanto-ai login --url " +
                  *url + " --key zt_ai_\u2026");
    SSOOptions o;
    o.Issuer = d->OIDC->Issuer;
    o.ClientID = d->OIDC->ClientID;
    o.PreferIDToken = d->OIDC->PreferIDToken;
    o.KeyGatewayURL = mintKey ? *url : "";
    o.GatewayURL = *url;
    o.V1BaseURL = d->V1BaseURL;
    o.OpenBrowser = openBrowser;
    return Login(o, deadline);
  }
  if (word == "key" || word == "apikey" || word == "consumer_key") {
    std::string k(trimSpace(key));
    if (k.empty()) {
      auto typed = promptConsumerKey(std::cin, std::cerr);
      if (!typed) return std::unexpected(typed.error());
      k = std::move(*typed);
    }
    return LoginWithConsumerKey(*url, d->V1BaseURL, k, deadline);
  }
  return fail("unknown login method " + quote(word) + " (use sso or key)");
}

}  // namespace zanto::login
