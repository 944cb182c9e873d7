#include "authn/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <boost/json.hpp>

#include "json/json.hpp"

namespace zanto::authn::jws {

namespace {

namespace bj = boost::json;

struct AlgInfo {
  Alg alg;
  std::string_view name;
  const char* digest;
};

constexpr std::array<AlgInfo, 8> kAlgs = {{
    {Alg::RS256, "RS256", "SHA256"},
    {Alg::RS384, "RS384", "SHA384"},
    {Alg::RS512, "RS512", "SHA512"},
    {Alg::PS256, "PS256", "SHA256"},
    {Alg::PS384, "PS384", "SHA384"},
    {Alg::PS512, "PS512", "SHA512"},
    {Alg::ES256, "ES256", "SHA256"},
    {Alg::ES384, "ES384", "SHA384"},
}};

const AlgInfo& info(Alg alg) {
  return kAlgs[static_cast<size_t>(alg)];
}

bool isPSS(Alg a) {
  return a == Alg::PS256 || a == Alg::PS384 || a == Alg::PS512;
}

// Size of one coordinate (and of R and S) in bytes.
size_t coordSize(KeyKind k) {
  return k == KeyKind::EC256 ? 32 : 48;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdctxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

std::string textMember(const bj::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

std::unique_ptr<BIGNUM, BnFree> toBN(std::string_view bytes) {
  return std::unique_ptr<BIGNUM, BnFree>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key of type name ("RSA" or "EC") from the parameters in bld.
std::shared_ptr<EVP_PKEY> fromParams(const char* name, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return std::shared_ptr<EVP_PKEY>(raw, PkeyFree());
}

std::shared_ptr<EVP_PKEY> rsaKey(const bj::object& jwk) {
  std::string n, e;
  if (!base64URLDecode(textMember(jwk, "n"), n) || !base64URLDecode(textMember(jwk, "e"), e))
    return nullptr;
  if (n.empty() || e.empty() || e.size() > 8) return nullptr;
  auto bn = toBN(n), be = toBN(e);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  return fromParams("RSA", bld.get());
}

std::shared_ptr<EVP_PKEY> ecKey(const bj::object& jwk, KeyKind kind) {
  std::string x, y;
  if (!base64URLDecode(textMember(jwk, "x"), x) || !base64URLDecode(textMember(jwk, "y"), y))
    return nullptr;
  const size_t n = coordSize(kind);
  if (x.size() != n || y.size() != n) return nullptr;
  std::string point = "\x04" + x + y;  // uncompressed form
  const char* group = kind == KeyKind::EC256 ? "prime256v1" : "secp384r1";
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return nullptr;
  auto key = fromParams("EC", bld.get());
  if (!key) return nullptr;
  // A point off the curve would make the signature check meaningless.
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::optional<PublicKey> parseJWK(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& jwk = v.get_object();
  if (auto use = jwk.find("use");
      use != jwk.end() && !(use->value().is_string() && use->value().get_string() == "sig"))
    return std::nullopt;
  PublicKey key;
  key.kid = textMember(jwk, "kid");
  key.alg = textMember(jwk, "alg");
  const std::string kty = textMember(jwk, "kty");
  if (kty == "RSA") {
    key.kind = KeyKind::RSA;
    key.pkey = rsaKey(jwk);
  } else if (kty == "EC") {
    const std::string crv = textMember(jwk, "crv");
    if (crv == "P-256") {
      key.kind = KeyKind::EC256;
    } else if (crv == "P-384") {
      key.kind = KeyKind::EC384;
    } else {
      return std::nullopt;
    }
    key.pkey = ecKey(jwk, key.kind);
  }
  if (!key.pkey) return std::nullopt;
  return key;
}

// Raw R||S (JWS) to the DER sequence that OpenSSL verifies.
bool ecdsaToDER(std::string_view raw, size_t n, std::string& der) {
  if (raw.size() != 2 * n) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  auto r = toBN(raw.substr(0, n)), s = toBN(raw.substr(n));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // owned by sig now
  s.release();
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return false;
  der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  return i2d_ECDSA_SIG(sig.get(), &p) == len;
}

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<Alg> parseAlg(std::string_view name) {
  for (const auto& a : kAlgs)
    if (a.name == name) return a.alg;
  return std::nullopt;
}

std::string_view algName(Alg alg) {
  return info(alg).name;
}

bool base64URLDecode(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    const int v = b64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

bool fits(const PublicKey& key, Alg alg) {
  if (!key.alg.empty() && key.alg != algName(alg)) return false;
  switch (alg) {
    case Alg::ES256:
      return key.kind == KeyKind::EC256;
    case Alg::ES384:
      return key.kind == KeyKind::EC384;
    default:
      return key.kind == KeyKind::RSA;
  }
}

Result<std::vector<PublicKey>> parseJWKS(std::string_view body) {
  auto doc = json::parse(body, {.maxDepth = 32});
  if (!doc) return fail("decoding JWKS: " + doc.error().message);
  const auto* keys = doc->is_object() ? doc->get_object().if_contains("keys") : nullptr;
  if (!keys || !keys->is_array()) return fail("decoding JWKS: no \"keys\" list");
  std::vector<PublicKey> out;
  for (const auto& v : keys->get_array()) {
    if (auto key = parseJWK(v)) out.push_back(std::move(*key));
  }
  ERR_clear_error();  // refused keys leave entries on this thread's queue
  return out;
}

bool verify(const PublicKey& key, Alg alg, std::string_view input, std::string_view sig) {
  if (!fits(key, alg)) return false;
  std::string der;
  if (alg == Alg::ES256 || alg == Alg::ES384) {
    if (!ecdsaToDER(sig, coordSize(key.kind), der)) return false;
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdctxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  bool ok = md && EVP_DigestVerifyInit_ex(md.get(), &pctx, info(alg).digest, nullptr, nullptr,
                                          key.pkey.get(), nullptr) == 1;
  if (ok && isPSS(alg)) {
    // Signers use a salt as long as the digest; auto also takes other lengths.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  } else if (ok && key.kind == KeyKind::RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  ok = ok &&
       EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace zanto::authn::jws
