/*
 * Plays an OpenID Connect provider on a TestHttpServer: it serves discovery, a JWKS built from its
 * keys, an authorize endpoint that redirects with a code, and a token endpoint that checks that
 * code with PKCE. It also mints signed and deliberately malformed JWTs for tests. Every mutable
 * setting and counter sits behind mu_, shared by server threads and the test thread; handlers copy
 * what they need under the lock and release it before calling out. Keys are held as shared_ptr to
 * const, so a key taken under the lock can still sign after the lock is released.
 */
#include "support/fake_idp.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "json/json.hpp"

namespace zanto::testing {

namespace bj = boost::json;

// jwkAlg, when non-empty, is published as the JWK "alg" member.
struct FakeIdP::Key {
  IdPKeyType type;
  std::shared_ptr<EVP_PKEY> pkey;
  std::string jwkAlg;
};

namespace {

// Throws rather than returning null, so every stored key holds a usable EVP_PKEY.
std::shared_ptr<EVP_PKEY> generate(IdPKeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case IdPKeyType::RSA2048:
      k = EVP_RSA_gen(2048);
      break;
    case IdPKeyType::P256:
      k = EVP_EC_gen("P-256");
      break;
    case IdPKeyType::P384:
      k = EVP_EC_gen("P-384");
      break;
  }
  if (!k) throw std::runtime_error("fake IdP: key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Keys of the default set are generated once per process: RSA generation is
// slow and every test starts its own provider.
std::shared_ptr<EVP_PKEY> defaultKey(IdPKeyType type) {
  static std::mutex mu;
  static std::map<IdPKeyType, std::shared_ptr<EVP_PKEY>> made;
  std::lock_guard lk(mu);
  auto& k = made[type];
  if (!k) k = generate(type);
  return k;
}

// With pad zero the number takes its minimal byte length, as for RSA n and e; a non-zero pad
// left-fills with zeros, as for EC coordinates of a fixed width.
std::string bnBytes(EVP_PKEY* k, const char* param, size_t pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1)
    throw std::runtime_error("fake IdP: key parameter");
  std::string out(pad ? pad : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// Byte width of one coordinate: 48 for P-384, 32 otherwise.
size_t coordSize(IdPKeyType t) {
  return t == IdPKeyType::P384 ? 48 : 32;
}

// Reads the digits after the two-letter family: "RS384" gives SHA384, "ES256" or any other suffix
// gives SHA256; alg shorter than two characters makes substr throw std::out_of_range.
const char* digestOf(const std::string& alg) {
  const std::string bits = alg.substr(2);
  if (bits == "384") return "SHA384";
  if (bits == "512") return "SHA512";
  return "SHA256";
}

std::string sign(EVP_PKEY* key, IdPKeyType type, const std::string& alg, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestSignInit_ex(md, &pctx, digestOf(alg), nullptr, nullptr, key, nullptr) == 1;
  // PS algorithms switch RSA to PSS padding with a salt as long as the digest.
  if (ok && alg.rfind("PS", 0) == 0) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // First call with a null buffer asks for the maximum size, the second signs; len can then come
  // back smaller, hence the resize below.
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  ok = ok && EVP_DigestSign(md, nullptr, &len, in, input.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                            input.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("fake IdP: signing with " + alg + " failed");
  sig.resize(len);
  if (alg.rfind("ES", 0) != 0) return sig;
  // DER to the raw R||S that JWS carries.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  // For P-256 n is 32, so R and S each fill 32 bytes and the result is 64.
  const size_t n = coordSize(type);
  std::string raw(2 * n, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
               static_cast<int>(n));
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + n),
               static_cast<int>(n));
  ECDSA_SIG_free(es);
  return raw;
}

std::string encodeJSON(const bj::object& o) {
  return FakeIdP::base64URL(json::Compact(o));
}

}  // namespace

// Unpadded base64url. Example: "M" (0x4D) yields 010011 as 'T', and the leftover two bits 01
// shifted to 010000 give 'Q', so "TQ". Only the low bits of acc are read, so its unsigned
// wrap-around does not matter.
std::string FakeIdP::base64URL(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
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

// The three built-in keys come from the per-process cache, are all published and carry no "alg"
// member.
FakeIdP::FakeIdP(std::string issuerPath) : path_(std::move(issuerPath)) {
  for (auto [kid, type] :
       {std::pair{kRSAKey, IdPKeyType::RSA2048}, std::pair{kP256Key, IdPKeyType::P256},
        std::pair{kP384Key, IdPKeyType::P384}}) {
    keys_[kid] = std::make_shared<const Key>(Key{type, defaultKey(type), ""});
    order_.push_back(kid);
    published_[kid] = true;
  }
  tokenResponse_ = {
      {"access_token", "opaque-access"}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  // Created last, so no request reaches handle before the keys and token response exist.
  server_ = std::make_unique<TestHttpServer>(
      [this](const TestRequest& req, TestResponse& res) { handle(req, res); });
}

FakeIdP::~FakeIdP() {
  releaseJWKS();  // held answers would keep the server's threads
  server_->stop();
}

std::string FakeIdP::issuer() const {
  return server_->baseURL() + path_;
}

void FakeIdP::addKey(const std::string& kid, IdPKeyType type, bool publish,
                     const std::string& jwkAlg) {
  // Generated before taking mu_, since generation is slow; unlike the built-in keys, each call
  // makes a fresh key.
  auto k = std::make_shared<const Key>(Key{type, generate(type), jwkAlg});
  std::lock_guard lk(mu_);
  // Reusing a kid replaces its key but keeps its place in the JWKS order.
  if (!keys_.count(kid)) order_.push_back(kid);
  keys_[kid] = std::move(k);
  published_[kid] = publish;
}

// A kid with no key can be set here; jwksBody only walks order_, so it is not listed.
void FakeIdP::publish(const std::string& kid, bool published) {
  std::lock_guard lk(mu_);
  published_[kid] = published;
}

void FakeIdP::removeKey(const std::string& kid) {
  std::lock_guard lk(mu_);
  keys_.erase(kid);
  published_.erase(kid);
  std::erase(order_, kid);
}

// A set body is served verbatim; nullopt goes back to the body built from the keys.
void FakeIdP::setJWKSBody(std::optional<std::string> body) {
  std::lock_guard lk(mu_);
  jwksBody_ = std::move(body);
}

void FakeIdP::setDiscoveryMember(const std::string& key, bj::value v) {
  std::lock_guard lk(mu_);
  discoveryExtra_[key] = std::move(v);
}

void FakeIdP::setDiscoveryStatus(int status) {
  std::lock_guard lk(mu_);
  discoveryStatus_ = status;
}

int FakeIdP::discoveryFetches() const {
  std::lock_guard lk(mu_);
  return discoveryFetches_;
}

int FakeIdP::jwksFetches() const {
  std::lock_guard lk(mu_);
  return jwksFetches_;
}

int FakeIdP::jwksAnswered() const {
  std::lock_guard lk(mu_);
  return jwksAnswered_;
}

// A held JWKS request waits up to upTo or until releaseJWKS, whichever comes first.
void FakeIdP::holdJWKS(std::chrono::milliseconds upTo) {
  std::lock_guard lk(mu_);
  jwksHold_ = upTo;
}

void FakeIdP::releaseJWKS() {
  {
    std::lock_guard lk(mu_);
    jwksHold_ = std::chrono::milliseconds(0);
  }
  jwksReleased_.notify_all();
}

void FakeIdP::route(const std::string& path, TestHandler handler) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(handler);
}

// Throws for an unknown kid; the returned pointer keeps the key alive even if it is removed
// meanwhile.
std::shared_ptr<const FakeIdP::Key> FakeIdP::key(const std::string& kid) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) throw std::runtime_error("fake IdP: no key " + kid);
  return it->second;
}

std::string FakeIdP::publicKeyPEM(const std::string& kid) const {
  auto k = key(kid);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k->pkey.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Called with mu_ held.
std::string FakeIdP::jwksBody() const {
  if (jwksBody_) return *jwksBody_;
  bj::array keys;
  // Keys appear in the order they were first added, unpublished ones skipped.
  for (const auto& kid : order_) {
    if (!published_.at(kid)) continue;
    const auto& k = *keys_.at(kid);
    bj::object jwk{{"kid", kid}, {"use", "sig"}};
    if (!k.jwkAlg.empty()) jwk["alg"] = k.jwkAlg;
    if (k.type == IdPKeyType::RSA2048) {
      jwk["kty"] = "RSA";
      jwk["n"] = base64URL(bnBytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N, 0));
      jwk["e"] = base64URL(bnBytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E, 0));
    } else {
      const size_t n = coordSize(k.type);
      jwk["kty"] = "EC";
      jwk["crv"] = k.type == IdPKeyType::P256 ? "P-256" : "P-384";
      jwk["x"] = base64URL(bnBytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, n));
      jwk["y"] = base64URL(bnBytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, n));
    }
    keys.push_back(std::move(jwk));
  }
  return json::Compact(bj::object{{"keys", std::move(keys)}});
}

// Called with mu_ held.
std::string FakeIdP::discoveryBody() const {
  // issuer() reads only server_ and path_, so calling it with mu_ held takes no second lock.
  const std::string iss = issuer();
  bj::object doc{
      {"issuer", iss},
      {"jwks_uri", iss + "/jwks"},
      {"authorization_endpoint", iss + "/authorize"},
      {"token_endpoint", iss + "/token"},
      {"response_types_supported", bj::array{"code"}},
      {"subject_types_supported", bj::array{"public"}},
      {"id_token_signing_alg_values_supported",
       bj::array{"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384"}},
  };
  // Extra members are applied last and replace defaults of the same name.
  for (const auto& m : discoveryExtra_) doc[m.key()] = m.value();
  return json::Compact(doc);
}

namespace {

// Adds the CORS headers a browser needs to read an answer from another origin.
class CorsResponse : public TestResponse {
 public:
  CorsResponse(TestResponse& inner, std::string origin)
      : inner_(inner), origin_(std::move(origin)) {}
  void send(int status, const HeaderList& headers, const std::string& body) override {
    inner_.send(status, with(headers), body);
  }
  void begin(int status, const HeaderList& headers) override {
    inner_.begin(status, with(headers));
  }
  bool write(const std::string& chunk) override { return inner_.write(chunk); }
  void end() override { inner_.end(); }
  void drop() override { inner_.drop(); }
  // Interim responses pass through without the CORS headers.
  void interim(int status, const HeaderList& headers) override { inner_.interim(status, headers); }

 private:
  HeaderList with(HeaderList h) const {
    h.emplace_back("Access-Control-Allow-Origin", origin_);
    h.emplace_back("Vary", "Origin");
    return h;
  }
  TestResponse& inner_;
  std::string origin_;
};

}  // namespace

void FakeIdP::allowOrigin(const std::string& origin) {
  std::lock_guard lk(mu_);
  corsOrigin_ = origin;
}

void FakeIdP::handle(const TestRequest& req, TestResponse& res) {
  std::string origin;
  {
    std::lock_guard lk(mu_);
    origin = corsOrigin_;
  }
  if (!origin.empty()) {
    CorsResponse cors(res, origin);
    // With an origin set, a preflight on any path is answered here and never reaches routes or
    // built-in endpoints.
    if (req.method == "OPTIONS") {
      cors.send(204,
                {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                 {"Access-Control-Max-Age", "600"}},
                "");
      return;
    }
    serve(req, cors);
    return;
  }
  serve(req, res);
}

void FakeIdP::serve(const TestRequest& req, TestResponse& res) {
  const std::string path = req.path();
  const HeaderList jsonType{{"Content-Type", "application/json"}};
  std::unique_lock lk(mu_);
  // Custom routes take precedence over every built-in path, including the discovery and JWKS
  // paths.
  if (auto it = routes_.find(path); it != routes_.end()) {
    TestHandler h = it->second;
    // The handler is a copy, so mu_ can be released before it runs and the handler may call back
    // into methods that lock it.
    lk.unlock();
    h(req, res);
    return;
  }
  if (path == path_ + "/.well-known/openid-configuration") {
    discoveryFetches_++;
    if (discoveryStatus_ != 200) {
      res.send(discoveryStatus_, {}, "discovery unavailable");
      return;
    }
    res.send(200, jsonType, discoveryBody());
    return;
  }
  if (path == path_ + "/jwks") {
    jwksFetches_++;
    // wait_until releases mu_ while waiting, so releaseJWKS can take it; jwksFetches_ is counted
    // before the wait and jwksAnswered_ after, so their difference is the number of held requests.
    if (jwksHold_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + jwksHold_;
      jwksReleased_.wait_until(lk, until, [this] { return jwksHold_.count() == 0; });
    }
    const std::string body = jwksBody();
    jwksAnswered_++;
    lk.unlock();
    res.send(200, jsonType, body);
    return;
  }
  if (path == path_ + "/authorize") {
    lk.unlock();
    authorize(req, res);
    return;
  }
  if (path == path_ + "/token") {
    lk.unlock();
    token(req, res);
    return;
  }
  res.send(404, {}, "not found");
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a space and "%41" becomes "A"; a '%' not followed by two hex digits is kept
// literally.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps only unreserved characters; everything else, a space included, becomes %XX with upper-case
// hex.
std::string formEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// First value of each key of a form or query string.
std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k = formDecode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    // emplace leaves an existing key untouched, so "a=1&a=2&b" gives a="1" and b="".
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// The PKCE S256 form: unpadded base64url of the verifier's SHA-256 digest.
std::string s256(const std::string& verifier) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
  return FakeIdP::base64URL(std::string_view(reinterpret_cast<const char*>(d), n));
}

}  // namespace

void FakeIdP::failAuthorize(const std::string& error, const std::string& description) {
  std::lock_guard lk(mu_);
  authError_ = error;
  authErrorDescription_ = description;
}

void FakeIdP::setTokenResponse(bj::object members) {
  std::lock_guard lk(mu_);
  tokenResponse_ = std::move(members);
}

std::optional<FakeIdP::AuthorizeRequest> FakeIdP::lastAuthorize() const {
  std::lock_guard lk(mu_);
  return lastAuthorize_;
}

int FakeIdP::tokenRequests() const {
  std::lock_guard lk(mu_);
  return tokenRequests_;
}

std::string FakeIdP::lastTokenRefusal() const {
  std::lock_guard lk(mu_);
  return lastTokenRefusal_;
}

void FakeIdP::authorize(const TestRequest& req, TestResponse& res) {
  const std::string target = req.target;
  const size_t q = target.find('?');
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  auto p = parseForm(query);
  // Absent parameters become empty strings through map operator[].
  AuthorizeRequest ar{
      p["client_id"],      p["redirect_uri"],          p["scope"],         p["state"],
      p["code_challenge"], p["code_challenge_method"], p["response_type"], query};
  // Keeps any query the redirect URI already has by joining with '&' instead of '?'.
  std::string location =
      ar.redirectURI + (ar.redirectURI.find('?') == std::string::npos ? "?" : "&");
  {
    std::lock_guard lk(mu_);
    lastAuthorize_ = ar;
    if (!authError_.empty()) {
      location += "error=" + formEncode(authError_) +
                  "&error_description=" + formEncode(authErrorDescription_) +
                  "&state=" + formEncode(ar.state);
    } else {
      // Codes run code-1, code-2 and so on, each remembering the client, redirect URI and
      // challenge that the token request must match.
      std::string code = "code-" + std::to_string(++codeCounter_);
      codes_[code] = IssuedCode{ar.clientID, ar.redirectURI, ar.challenge};
      location += "code=" + code + "&state=" + formEncode(ar.state);
    }
  }
  res.send(302, {{"Location", location}}, "");
}

void FakeIdP::token(const TestRequest& req, TestResponse& res) {
  auto f = parseForm(req.body);
  std::string refusal;
  bj::object answer;
  {
    std::lock_guard lk(mu_);
    tokenRequests_++;
    // Looked up first so the code can be consumed below whichever check refuses.
    auto it = codes_.find(f["code"]);
    if (req.method != "POST") {
      refusal = "method " + req.method;
    } else if (f["grant_type"] != "authorization_code") {
      refusal = "grant_type " + f["grant_type"];
    } else if (it == codes_.end()) {
      refusal = "unknown or used code";
    } else if (f["client_id"] != it->second.clientID) {
      refusal = "client_id mismatch";
    } else if (f["redirect_uri"] != it->second.redirectURI) {
      refusal = "redirect_uri mismatch";
    } else if (f["code_verifier"].empty() || s256(f["code_verifier"]) != it->second.challenge) {
      refusal = "PKCE verifier does not match the challenge";
    }
    // Any code that was found is erased, refused or not, so each code works at most once.
    if (it != codes_.end()) codes_.erase(it);
    lastTokenRefusal_ = refusal;
    answer = tokenResponse_;
  }
  const HeaderList jsonType{{"Content-Type", "application/json"}};
  if (!refusal.empty()) {
    res.send(400, jsonType,
             json::Compact(bj::object{{"error", "invalid_grant"}, {"error_description", refusal}}));
    return;
  }
  res.send(200, jsonType, json::Compact(answer));
}

bj::object FakeIdP::claims(const std::string& audience, const std::string& sub,
                           const std::string& preferredUsername, long ttlSeconds) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  bj::object c{
      {"iss", issuer()}, {"aud", audience}, {"sub", sub}, {"iat", now}, {"exp", now + ttlSeconds}};
  if (!preferredUsername.empty()) c["preferred_username"] = preferredUsername;
  return c;
}

std::string FakeIdP::mint(const std::string& kid, const std::string& alg, const bj::object& claims,
                          const MintOptions& opts) const {
  auto k = key(kid);
  bj::object header{{"alg", alg}, {"typ", "JWT"}};
  // The header kid defaults to the signing key's kid, may be replaced or omitted, and opts.header
  // can override any member, alg and typ included; the signature always uses key kid.
  if (!opts.omitKid) header["kid"] = opts.kid.value_or(kid);
  for (const auto& m : opts.header) header[m.key()] = m.value();
  const std::string input = encodeJSON(header) + "." + encodeJSON(claims);
  return input + "." + base64URL(sign(k->pkey.get(), k->type, alg, input));
}

// The signature segment is empty, leaving a trailing dot.
std::string FakeIdP::mintNone(const bj::object& claims) const {
  return encodeJSON(bj::object{{"alg", "none"}, {"typ", "JWT"}}) + "." + encodeJSON(claims) + ".";
}

// The HMAC key is the PEM text of the kid's public key, so a test can check that a verifier
// refuses an HS256 token built from published key material.
std::string FakeIdP::mintHS256WithPublicKey(const std::string& kid,
                                            const bj::object& claims) const {
  const std::string pem = publicKeyPEM(kid);
  const std::string input = encodeJSON(bj::object{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", kid}}) +
                            "." + encodeJSON(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, pem.data(), pem.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
                 sizeof mac, &len))
    throw std::runtime_error("fake IdP: HMAC failed");
  return input + "." + base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Swaps only the middle segment: "h.p.s" becomes "h." + new claims + ".s", so the old signature no
// longer covers the payload.
std::string FakeIdP::tamper(const std::string& token, const bj::object& claims) {
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  return token.substr(0, d1 + 1) + encodeJSON(claims) + token.substr(d2);
}

}  // namespace zanto::testing
