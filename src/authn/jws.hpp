#pragma once
// Compact JWS pieces for the OpenID Connect method: the accepted algorithms,
// base64url, public keys from a JWKS document and signature checks with
// OpenSSL. Internal to authn.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zanto::authn::jws {

// Only asymmetric algorithms: "none" and HMAC would let anyone who knows the
// public key (or nobody at all) mint tokens.
enum class Alg { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 };

std::optional<Alg> parseAlg(std::string_view name);
std::string_view algName(Alg alg);

// Unpadded base64url, as JWS uses it; false on any other character or an
// impossible length.
bool base64URLDecode(std::string_view in, std::string& out);

enum class KeyKind { RSA, EC256, EC384 };

// One signing key of the issuer, ready for verification. The EVP_PKEY is never
// changed after import, so many threads may verify with it at once.
struct PublicKey {
  std::string kid;
  std::string alg;  // as published; empty when the JWK names none
  KeyKind kind = KeyKind::RSA;
  std::shared_ptr<EVP_PKEY> pkey;
};

// Whether a token signed with alg may be checked with key: the key type and
// curve must match, and so must the key's own "alg" when it names one.
bool fits(const PublicKey& key, Alg alg);

// Reads a JWKS document. Keys that cannot serve (other types or curves, "use"
// other than "sig", bad numbers, points off the curve) are skipped; only a
// document that is not a JWKS at all is an error.
Result<std::vector<PublicKey>> parseJWKS(std::string_view body);

// Checks sig (as carried in the token, ES signatures as raw R||S) over input.
bool verify(const PublicKey& key, Alg alg, std::string_view input, std::string_view sig);

}  // namespace zanto::authn::jws
