// The OpenID Connect method: discovery and signing keys at build time, then
// per token a compact JWS check against those keys and the ID token claims.
// The checks are CPU work of a few dozen microseconds and run on the caller's
// executor; only a key-set refresh waits, asynchronously.

#include <boost/json.hpp>
#include <cmath>
#include <memory>

#include "authn/authn.hpp"
#include "authn/jws.hpp"
#include "authn/key_set.hpp"
#include "authn/roles.hpp"
#include "common/strings.hpp"
#include "httpclient/httpclient.hpp"
#include "json/json.hpp"

namespace zanto::authn {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Larger than any real ID token (even with many group claims); bounds the work
// an unauthenticated caller can ask for.
constexpr size_t kMaxTokenBytes = 64 * 1024;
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

// The parts of a token that choosing its key needs; views into the token.
struct Header {
  jws::Alg alg;
  std::optional<std::string> kid;
  std::string sig;
  std::string_view input;    // header.payload, what the signature covers
  std::string_view payload;  // still encoded
};

class OIDCMethod {
 public:
  OIDCMethod(config::OIDCConfig cfg, OIDCOptions opts, std::string jwksURI, KeySetPtr keys)
      : cfg_(std::move(cfg)),
        opts_(opts),
        keys_(std::make_shared<KeySetCache>(std::move(jwksURI), std::move(keys), std::move(opts))) {
  }

  // The token is the caller's; it must outlive the call.
  asio::awaitable<Result<TokenInfo>> verify(const std::string& token) const;

 private:
  Time clock() const { return opts_.clock ? opts_.clock() : now(); }
  Result<Header> readHeader(const std::string& token) const;
  Result<TokenInfo> check(const Header& h, const std::vector<const jws::PublicKey*>& found) const;

  const config::OIDCConfig cfg_;
  const OIDCOptions opts_;
  const std::shared_ptr<KeySetCache> keys_;
};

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

Result<Header> OIDCMethod::readHeader(const std::string& token) const {
  if (token.size() > kMaxTokenBytes) return invalid("token too large");
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return invalid("malformed token: expected three dot-separated parts");
  const std::string_view all(token);
  const auto headerPart = all.substr(0, d1), sigPart = all.substr(d2 + 1);

  auto header = decodeObject(headerPart, "header");
  if (!header) return invalid(header.error().message);
  // The algorithm is settled before any key is touched.
  const auto* algValue = header->if_contains("alg");
  if (!algValue || !algValue->is_string()) return invalid("malformed token: header has no \"alg\"");
  const auto alg = jws::parseAlg(algValue->get_string());
  if (!alg) return invalid("unsupported signing algorithm " + quote(algValue->get_string()));
  if (header->contains("crit")) return invalid("unsupported critical header parameters");
  Header h{*alg, std::nullopt, {}, all.substr(0, d2), all.substr(d1 + 1, d2 - d1 - 1)};
  if (const auto* k = header->if_contains("kid")) {
    if (!k->is_string()) return invalid("malformed token: \"kid\" is not a string");
    h.kid = std::string(k->get_string());
  }
  if (sigPart.empty() || !jws::base64URLDecode(sigPart, h.sig))
    return invalid("malformed token: signature is not base64url");
  return h;
}

asio::awaitable<Result<TokenInfo>> OIDCMethod::verify(const std::string& token) const {
  auto h = readHeader(token);
  if (!h) co_return std::unexpected(h.error());

  auto keys = keys_->current();
  bool kidKnown = false;
  auto found = candidates(*keys, h->kid, h->alg, kidKnown);
  if (found.empty() && (!h->kid || !kidKnown)) {
    // A key the provider rotated in since the last fetch. Waiting for it
    // suspends this request only.
    auto refreshing = keys_->refresh(keys);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) co_return invalid(fresh.error().message);
    keys = *fresh;
    found = candidates(*keys, h->kid, h->alg, kidKnown);
  }
  if (found.empty()) {
    if (h->kid && kidKnown)
      co_return invalid("signing key " + quote(*h->kid) + " does not fit algorithm " +
                        std::string(jws::algName(h->alg)));
    if (h->kid) co_return invalid("unknown signing key " + quote(*h->kid));
    co_return invalid("no signing key for algorithm " + std::string(jws::algName(h->alg)));
  }
  co_return check(*h, found);
}

Result<TokenInfo> OIDCMethod::check(const Header& h,
                                    const std::vector<const jws::PublicKey*>& found) const {
  bool verified = false;
  for (const auto* k : found) {
    if (jws::verify(*k, h.alg, h.input, h.sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return invalid("signature verification failed");

  auto claims = decodeObject(h.payload, "payload");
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
  const double skew = std::chrono::duration<double>(opts_.futureSkew).count();
  if (claims->contains("nbf")) {
    const auto nbf = numericClaim(*claims, "nbf");
    if (!nbf) return invalid("\"nbf\" claim is not a number");
    if (nowSec + skew < *nbf) return invalid("token not valid before " + showTime(*nbf));
  }
  // A token stamped as issued in the future comes from a broken or hostile
  // issuer clock; only ordinary skew is allowed.
  if (claims->contains("iat")) {
    const auto iat = numericClaim(*claims, "iat");
    if (!iat) return invalid("\"iat\" claim is not a number");
    if (nowSec + skew < *iat) return invalid("token issued in the future at " + showTime(*iat));
  }

  TokenInfo info;
  info.Kind = "oidc";
  info.Issuer = cfg_.Issuer;
  info.Subject = textClaim(*claims, "sub");
  info.Email = textClaim(*claims, "email");
  info.UserID = textClaim(*claims, "preferred_username");
  if (info.UserID.empty()) info.UserID = info.Subject;
  info.Admin = IsOIDCAdmin(cfg_, *claims);
  return info;
}

// Holds the method while a call runs, and the token in the call's own frame.
asio::awaitable<Result<TokenInfo>> verifyWith(std::shared_ptr<const OIDCMethod> method,
                                              std::string token) {
  auto verifying = method->verify(token);
  co_return co_await std::move(verifying);
}

// A provider's document: the body of a 200 answer to a GET.
Result<std::string> getDocument(const std::string& url) {
  httpclient::Request rq{.url = url,
                         .headers = {{"Accept", "application/json"}},
                         .connectTimeout = std::chrono::seconds(10),
                         .timeout = std::chrono::seconds(30),
                         .maxBody = kMaxDocumentBytes};
  auto reply = httpclient::perform(rq);
  if (!reply) {
    const bool scheme = reply.error().kind == httpclient::Fault::Kind::Scheme;
    return fail("GET " + (scheme ? quote(url) : url) + ": " + reply.error().message);
  }
  if (reply->status != 200) {
    std::string snippet(trimSpace(std::string_view(reply->body).substr(0, 200)));
    std::string m = "GET " + url + ": HTTP " + std::to_string(reply->status);
    if (!snippet.empty()) m += ": " + quote(snippet);
    return fail(std::move(m));
  }
  return std::move(reply->body);
}

Result<TokenVerifier> discover(const config::OIDCConfig& cfg, const OIDCOptions& opts) {
  auto body = getDocument(httpclient::discoveryURL(cfg.Issuer));
  if (!body) return std::unexpected(body.error());
  auto doc = httpclient::parseDiscovery(*body);
  if (!doc) return std::unexpected(doc.error());
  if (doc->issuer != cfg.Issuer) {
    return fail("issuer did not match the issuer returned by provider, expected " +
                quote(cfg.Issuer) + " got " + quote(doc->issuer));
  }
  if (opts.onTokenEndpoint) opts.onTokenEndpoint(doc->tokenEndpoint);
  const std::string& jwksURI = doc->jwksURI;
  if (jwksURI.empty()) return fail("discovery document has no \"jwks_uri\"");
  auto keysBody = getDocument(jwksURI);
  if (!keysBody) return wrap("fetching signing keys", keysBody.error());
  auto keys = decodeKeySet(jwksURI, *keysBody);
  if (!keys) return std::unexpected(keys.error());
  auto method = std::make_shared<const OIDCMethod>(cfg, opts, jwksURI, std::move(*keys));
  return TokenVerifier(
      [method](std::string token) { return verifyWith(method, std::move(token)); });
}

}  // namespace

Result<TokenVerifier> oidcVerifier(const config::OIDCConfig& oidc, const OIDCOptions& options) {
  // Checked before the provider is contacted: without it keys could never rotate.
  if (!options.fetch) return fail("OIDC verifier needs a key-set fetcher");
  auto v = discover(oidc, options);
  if (!v) return wrap("discovering OIDC provider at " + quote(oidc.Issuer), v.error());
  return v;
}

}  // namespace zanto::authn
