// The OpenID Connect method: discovery and signing keys at build time, then
// per token a compact JWS check against those keys and the ID token claims.

#include <boost/json.hpp>
#include <cmath>
#include <memory>
#include <mutex>

#include "authn/authn.hpp"
#include "authn/http_get.hpp"
#include "authn/jws.hpp"
#include "common/strings.hpp"
#include "json/json.hpp"

namespace zanto::authn {

namespace {

namespace bj = boost::json;

// Larger than any real ID token (even with many group claims); bounds the work
// an unauthenticated caller can ask for.
constexpr size_t kMaxTokenBytes = 64 * 1024;
constexpr size_t kMaxDocumentBytes = 1024 * 1024;
constexpr size_t kMaxJSONDepth = 32;

std::unexpected<Error> invalid(std::string cause) {
  return fail(std::string(kInvalidToken) + ": " + cause);
}

Result<bj::object> decodeObject(std::string_view part, std::string_view what) {
  std::string raw;
  if (!jws::base64URLDecode(part, raw))
    return fail("malformed token: " + std::string(what) + " is not base64url");
  auto v = json::parse(raw, {.maxDepth = kMaxJSONDepth});
  if (!v || !v->is_object())
    return fail("malformed token: " + std::string(what) + " is not a JSON object");
  return std::move(v->get_object());
}

std::string textClaim(const bj::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Numeric date claims ("exp", "nbf") in seconds; nullopt when absent or not a number.
std::optional<double> numericClaim(const bj::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::string showTime(double seconds) {
  // Times beyond a few centuries do not fit the nanosecond clock; show the number.
  if (std::fabs(seconds) < 9e9) {
    auto ns = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    return formatRFC3339Nano(Time(ns));
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return buf;
}

bool audienceHas(const bj::value& aud, const std::string& want) {
  if (aud.is_string()) return aud.get_string() == want;
  if (!aud.is_array()) return false;
  for (const auto& a : aud.get_array())
    if (a.is_string() && a.get_string() == want) return true;
  return false;
}

using KeySet = std::vector<jws::PublicKey>;

class OIDCMethod {
 public:
  OIDCMethod(config::OIDCConfig cfg, OIDCOptions opts, std::string jwksURI,
             std::shared_ptr<const KeySet> keys)
      : cfg_(std::move(cfg)),
        opts_(std::move(opts)),
        jwksURI_(std::move(jwksURI)),
        keys_(std::move(keys)),
        lastFetch_(clock()) {}

  Result<TokenInfo> verify(const std::string& token) const;

 private:
  Time clock() const { return opts_.clock ? opts_.clock() : now(); }

  std::shared_ptr<const KeySet> snapshot() const {
    std::lock_guard lk(mu_);
    return keys_;
  }

  // Fetches the key set again unless another caller did so since `seen` was
  // taken or the last fetch is too recent. Returns the set to use.
  Result<std::shared_ptr<const KeySet>> refresh(const std::shared_ptr<const KeySet>& seen) const;

  const config::OIDCConfig cfg_;
  const OIDCOptions opts_;
  const std::string jwksURI_;

  mutable std::mutex mu_;  // guards keys_
  mutable std::shared_ptr<const KeySet> keys_;
  mutable std::mutex refreshMu_;  // one fetch at a time; guards lastFetch_
  mutable Time lastFetch_;
};

Result<std::shared_ptr<const KeySet>> fetchKeys(const std::string& uri) {
  auto body = httpGet(uri, kMaxDocumentBytes);
  if (!body) return wrap("fetching signing keys", body.error());
  auto keys = jws::parseJWKS(*body);
  if (!keys) return wrap("fetching signing keys from " + uri, keys.error());
  return std::make_shared<const KeySet>(std::move(*keys));
}

Result<std::shared_ptr<const KeySet>> OIDCMethod::refresh(
    const std::shared_ptr<const KeySet>& seen) const {
  std::lock_guard lk(refreshMu_);
  if (auto current = snapshot(); current != seen) return current;
  const Time t = clock();
  if (t - lastFetch_ < opts_.refreshInterval) return seen;
  lastFetch_ = t;  // failed fetches count too, so a broken provider is not hammered
  auto fresh = fetchKeys(jwksURI_);
  if (!fresh) return fresh;
  std::lock_guard klk(mu_);
  keys_ = *fresh;
  return *fresh;
}

// The keys of set that may have signed a token with this kid and alg; kidKnown
// tells whether the set holds the kid at all.
std::vector<const jws::PublicKey*> candidates(const KeySet& set,
                                              const std::optional<std::string>& kid, jws::Alg alg,
                                              bool& kidKnown) {
  std::vector<const jws::PublicKey*> out;
  kidKnown = false;
  for (const auto& k : set) {
    if (kid && k.kid != *kid) continue;
    kidKnown = true;
    if (jws::fits(k, alg)) out.push_back(&k);
  }
  return out;
}

Result<TokenInfo> OIDCMethod::verify(const std::string& token) const {
  if (token.size() > kMaxTokenBytes) return invalid("token too large");
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return invalid("malformed token: expected three dot-separated parts");
  const std::string_view all(token);
  const auto headerPart = all.substr(0, d1), payloadPart = all.substr(d1 + 1, d2 - d1 - 1),
             sigPart = all.substr(d2 + 1);

  auto header = decodeObject(headerPart, "header");
  if (!header) return invalid(header.error().message);
  // The algorithm is settled before any key is touched.
  const auto* algValue = header->if_contains("alg");
  if (!algValue || !algValue->is_string()) return invalid("malformed token: header has no \"alg\"");
  const auto alg = jws::parseAlg(algValue->get_string());
  if (!alg) return invalid("unsupported signing algorithm " + quote(algValue->get_string()));
  if (header->contains("crit")) return invalid("unsupported critical header parameters");
  std::optional<std::string> kid;
  if (const auto* k = header->if_contains("kid")) {
    if (!k->is_string()) return invalid("malformed token: \"kid\" is not a string");
    kid = std::string(k->get_string());
  }
  std::string sig;
  if (sigPart.empty() || !jws::base64URLDecode(sigPart, sig))
    return invalid("malformed token: signature is not base64url");

  auto keys = snapshot();
  bool kidKnown = false;
  auto found = candidates(*keys, kid, *alg, kidKnown);
  if (found.empty() && (!kid || !kidKnown)) {
    // A key the provider rotated in since the last fetch.
    auto fresh = refresh(keys);
    if (!fresh) return invalid(fresh.error().message);
    keys = *fresh;
    found = candidates(*keys, kid, *alg, kidKnown);
  }
  if (found.empty()) {
    if (kid && kidKnown)
      return invalid("signing key " + quote(*kid) + " does not fit algorithm " +
                     std::string(jws::algName(*alg)));
    if (kid) return invalid("unknown signing key " + quote(*kid));
    return invalid("no signing key for algorithm " + std::string(jws::algName(*alg)));
  }
  const std::string_view input = all.substr(0, d2);
  bool verified = false;
  for (const auto* k : found) {
    if (jws::verify(*k, *alg, input, sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return invalid("signature verification failed");

  auto claims = decodeObject(payloadPart, "payload");
  if (!claims) return invalid(claims.error().message);
  const auto* iss = claims->if_contains("iss");
  if (!iss || !iss->is_string() || iss->get_string() != cfg_.Issuer) {
    return invalid("token issued by " + quote(textClaim(*claims, "iss")) + ", expected " +
                   quote(cfg_.Issuer));
  }
  const auto* aud = claims->if_contains("aud");
  if (!aud || !audienceHas(*aud, cfg_.Audience))
    return invalid("audience does not include " + quote(cfg_.Audience));

  const double nowSec = static_cast<double>(unixNanos(clock())) / 1e9;
  const double leeway = std::chrono::duration<double>(opts_.leeway).count();
  const auto exp = numericClaim(*claims, "exp");
  if (!exp) return invalid("token has no numeric \"exp\" claim");
  if (nowSec > *exp + leeway) return invalid("token expired at " + showTime(*exp));
  if (claims->contains("nbf")) {
    const auto nbf = numericClaim(*claims, "nbf");
    if (!nbf) return invalid("\"nbf\" claim is not a number");
    if (nowSec + leeway < *nbf) return invalid("token not valid before " + showTime(*nbf));
  }

  std::string user = textClaim(*claims, "preferred_username");
  if (user.empty()) user = textClaim(*claims, "sub");
  return TokenInfo{std::move(user)};
}

Result<TokenVerifier> discover(const config::OIDCConfig& cfg, const OIDCOptions& opts) {
  std::string base = cfg.Issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = httpGet(base + "/.well-known/openid-configuration", kMaxDocumentBytes);
  if (!body) return std::unexpected(body.error());
  auto doc = json::parse(*body, {.maxDepth = kMaxJSONDepth});
  if (!doc || !doc->is_object()) {
    return fail("decoding discovery document: " +
                (doc ? std::string("not a JSON object") : doc.error().message));
  }
  const auto& o = doc->get_object();
  const std::string issuer = textClaim(o, "issuer");
  if (issuer != cfg.Issuer) {
    return fail("issuer did not match the issuer returned by provider, expected " +
                quote(cfg.Issuer) + " got " + quote(issuer));
  }
  const std::string jwksURI = textClaim(o, "jwks_uri");
  if (jwksURI.empty()) return fail("discovery document has no \"jwks_uri\"");
  auto keys = fetchKeys(jwksURI);
  if (!keys) return std::unexpected(keys.error());
  auto method = std::make_shared<const OIDCMethod>(cfg, opts, jwksURI, std::move(*keys));
  return TokenVerifier([method](const std::string& token) { return method->verify(token); });
}

}  // namespace

Result<TokenVerifier> oidcVerifier(const config::OIDCConfig& oidc, const OIDCOptions& options) {
  auto v = discover(oidc, options);
  if (!v) return wrap("discovering OIDC provider at " + quote(oidc.Issuer), v.error());
  return v;
}

}  // namespace zanto::authn
