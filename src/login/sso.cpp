// Single sign-on from the command line: the authorisation-code flow with PKCE
// through the user's browser and a loopback callback, the token exchange as a
// public client, and minting a personal consumer key at the gateway.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>

#include "common/strings.hpp"
#include "platform/platform.hpp"
#include "json/json.hpp"
#include "login/http.hpp"
#include "login/sso_internal.hpp"

namespace zanto::login {

namespace bj = boost::json;

std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

Result<std::string> randomURLString(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return fail("reading random bytes failed");
  return base64URL(raw);
}

Result<PKCEPair> pkce() {
  auto verifier = randomURLString(32);
  if (!verifier) return std::unexpected(verifier.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier->data(), verifier->size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return fail("hashing the PKCE verifier failed");
  return PKCEPair{*verifier,
                  base64URL(std::string_view(reinterpret_cast<const char*>(digest), len))};
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto v = trimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

}  // namespace

std::string terminalSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto hex = [&](char kind, uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xf];
  };
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      hex('x', static_cast<unsigned char>(s[i]), 2);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      hex('x', static_cast<uint32_t>(r), 2);
    } else if (r >= 0x80 && r < 0xa0) {
      hex('u', static_cast<uint32_t>(r), 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// The first outcome of the callback: a code or an error. Later ones are
// dropped.
class Outcome {
 public:
  void code(std::string c) { set(std::move(c), std::nullopt); }
  void error(std::string e) { set({}, Error{std::move(e)}); }
  // Waits until an outcome arrived or `until` passed; false on time-out.
  bool wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, until, [this] { return done_; });
  }
  const std::string& codeValue() const { return code_; }
  const std::optional<Error>& errorValue() const { return err_; }

 private:
  void set(std::string c, std::optional<Error> e) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      code_ = std::move(c);
      err_ = std::move(e);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string code_;
  std::optional<Error> err_;
};

constexpr const char* kPageOK =
    "<html><body><h3>Zanto AI login OK</h3><p>You can close this window.</p></body></html>";

CallbackReply text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body) + "\n"};
}

CallbackHandler callbackHandler(const std::string& state, Outcome& outcome) {
  return [state, &outcome](const std::string& path, const std::string& query) -> CallbackReply {
    if (path != "/callback") return text(404, "404 page not found");
    // Any local process can reach the port: a request without our state is
    // refused and the login goes on waiting for the provider's redirect.
    if (queryValue(query, "state") != state) return text(400, "state mismatch");
    if (std::string err = queryValue(query, "error"); !err.empty()) {
      outcome.error("oauth error: " + terminalSafe(err) + " (" +
                    terminalSafe(queryValue(query, "error_description")) + ")");
      return text(400, err);
    }
    if (std::string code = queryValue(query, "code"); !code.empty()) {
      CallbackReply page{200, "text/html; charset=utf-8", kPageOK};
      outcome.code(std::move(code));
      return page;
    }
    outcome.error("missing code");
    return text(400, "missing code");
  };
}

struct TokenSet {
  std::string accessToken;
  std::string idToken;
  std::string refreshToken;
  Time expiry = kZeroTime;
};

std::string stringMember(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// expires_in as a number or a numeric text; 0 when absent or unusable.
long long expiresIn(const bj::object& o) {
  auto* v = o.if_contains("expires_in");
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<long long>(std::min<uint64_t>(v->as_uint64(), INT64_MAX));
  if (v->is_double() && std::isfinite(v->as_double()) && std::abs(v->as_double()) < 9e15)
    return static_cast<long long>(v->as_double());
  if (v->is_string()) {
    long long n = 0;
    std::string err;
    if (parseInt64(std::string(v->as_string()), 10, n, &err)) return n;
  }
  return 0;
}

// The authorisation-code grant with the PKCE verifier; the client ID goes in
// the body since a public client has no secret to put in a basic header.
Result<TokenSet> exchangeCode(const std::string& tokenURL, const std::string& clientID,
                              const std::string& code, const std::string& redirectURI,
                              const std::string& verifier, Deadline deadline) {
  std::string body = "client_id=" + formEscape(clientID) + "&code=" + formEscape(code) +
                     "&code_verifier=" + formEscape(verifier) +
                     "&grant_type=authorization_code&redirect_uri=" + formEscape(redirectURI);
  auto reply = httpRequest(
      "POST", tokenURL,
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}, body,
      deadline);
  if (!reply) return std::unexpected(reply.error());
  std::string trimmed(trimSpace(reply->body));
  if (reply->status < 200 || reply->status > 299)
    return fail("oauth2: cannot fetch token: HTTP " + std::to_string(reply->status) + ": " +
                terminalSafe(trimmed));
  auto doc = json::parse(reply->body);
  if (!doc) return fail("oauth2: cannot parse token response: " + doc.error().message);
  if (!doc->is_object()) return fail("oauth2: cannot parse token response: not a JSON object");
  const auto& o = doc->as_object();
  TokenSet t;
  t.accessToken = stringMember(o, "access_token");
  if (t.accessToken.empty()) return fail("oauth2: server response missing access_token");
  t.idToken = stringMember(o, "id_token");
  t.refreshToken = stringMember(o, "refresh_token");
  if (long long s = expiresIn(o); s > 0) t.expiry = addSaturating(now(), std::chrono::seconds(s));
  return t;
}

std::string buildAuthURL(const std::string& endpoint, const SSOOptions& o,
                         const std::vector<std::string>& scopes, const std::string& challenge,
                         const std::string& redirectURI, const std::string& state) {
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  std::string url = endpoint;
  url += endpoint.find('?') == std::string::npos ? '?' : '&';
  url += "client_id=" + formEscape(o.ClientID);
  url += "&code_challenge=" + formEscape(challenge);
  url += "&code_challenge_method=S256";
  url += "&redirect_uri=" + formEscape(redirectURI);
  url += "&response_type=code";
  url += "&scope=" + formEscape(scope);
  url += "&state=" + formEscape(state);
  return url;
}

}  // namespace

Result<LoginResult> loginWith(const SSOOptions& o, Deadline deadline, const SSOWait& wait) {
  if (o.Issuer.empty() || o.ClientID.empty())
    return fail(
        "OIDC issuer and portal_client_id are required (configure auth.oidc in the AI config)");
  std::vector<std::string> scopes = o.Scopes;
  if (scopes.empty()) scopes = {"openid", "profile", "email"};

  auto endpoints = discover(o.Issuer, deadline);
  if (!endpoints) return std::unexpected(endpoints.error());

  auto server = CallbackServer::listen();
  if (!server) return std::unexpected(server.error());
  const std::string redirectURI =
      "http://127.0.0.1:" + std::to_string((*server)->port()) + "/callback";
  auto pair = pkce();
  if (!pair) return std::unexpected(pair.error());
  auto state = randomURLString(16);
  if (!state) return std::unexpected(state.error());
  const std::string authURL =
      buildAuthURL(endpoints->authorization, o, scopes, pair->challenge, redirectURI, *state);

  // The outcome outlives the server: shutdown() is done before it goes.
  Outcome outcome;
  (*server)->start(callbackHandler(*state, outcome));
  struct StopServer {
    CallbackServer& s;
    ~StopServer() { s.shutdown(std::chrono::seconds(2)); }
  } stopServer{**server};

  std::cerr << "Opening browser for SSO\u2026\nIf it does not open, visit:\n  " << authURL << "\n";
  std::cerr.flush();
  if (o.OpenBrowser) (void)platform::openBrowser(authURL);

  const auto timerEnd = std::chrono::steady_clock::now() + wait.callbackWait;
  const bool deadlineFirst = deadline < timerEnd;
  if (!outcome.wait(deadlineFirst ? deadline : timerEnd))
    return fail(deadlineFirst ? kDeadlineExceeded : "login timed out waiting for browser callback");
  if (outcome.errorValue()) return std::unexpected(*outcome.errorValue());

  auto tokens = exchangeCode(endpoints->token, o.ClientID, outcome.codeValue(), redirectURI,
                             pair->verifier, deadline);
  if (!tokens) return wrap("token exchange", tokens.error());

  std::string bearer = tokens->accessToken;
  if (o.PreferIDToken) {
    if (tokens->idToken.empty())
      return fail("IdP did not return an id_token (required for this provider)");
    bearer = tokens->idToken;
  }

  Credentials c;
  c.GatewayURL = firstNonBlank({o.GatewayURL, o.KeyGatewayURL});
  c.V1BaseURL = o.V1BaseURL;
  c.Method = "sso";
  c.Issuer = o.Issuer;
  c.ClientID = o.ClientID;
  c.AccessToken = tokens->accessToken;
  c.IDToken = tokens->idToken;
  c.RefreshToken = tokens->refreshToken;
  c.Bearer = bearer;
  c.ExpiresAt = tokens->expiry;
  if (auto st = Save(c); !st) return std::unexpected(st.error());

  if (o.KeyGatewayURL.empty()) return LoginResult{c, ""};
  auto key = IssueConsumerKey(trimTrailingSlashes(o.KeyGatewayURL), bearer, deadline);
  if (!key) return wrap("login saved, but issuing consumer key failed", key.error());
  c.ConsumerKey = *key;
  // The login itself is already saved; a failed second write only loses the
  // key's copy in the file, and the key is shown to the user anyway.
  (void)Save(c);
  return LoginResult{c, *key};
}

Result<LoginResult> Login(const SSOOptions& o, Deadline deadline) {
  return loginWith(o, deadline, SSOWait{});
}

Result<std::string> IssueConsumerKey(const std::string& gatewayURL, const std::string& bearer,
                                     Deadline deadline) {
  auto reply = httpRequest("POST", gatewayURL + "/admin/v1/me/keys",
                           {{"Authorization", "Bearer " + bearer}}, "", deadline);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 300)
    return fail("HTTP " + std::to_string(reply->status) + ": " +
                terminalSafe(trimSpace(reply->body)));
  auto doc = json::parse(reply->body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("key response is not a JSON object");
  const auto* key = doc->as_object().if_contains("key");
  if (key && !key->is_string() && !key->is_null())
    return fail("key response: \"key\" is not a text");
  if (!key || key->is_null() || key->as_string().empty()) return fail("empty key in response");
  return std::string(key->as_string());
}

}  // namespace zanto::login
