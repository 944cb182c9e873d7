#include "keys/keys.hpp"

#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/strings.hpp"

namespace zanto::keys {

Result<std::string> GenerateKey(std::string_view prefix) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(std::string("generating key: ") + buf);
  }
  std::string key(prefix);
  key.push_back('_');
  key += hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return key;
}

std::string HashKey(std::string_view key) {
  // Fetched once: a one-shot digest looks the algorithm up on every call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (sha256 == nullptr ||
      EVP_Digest(key.data(), key.size(), digest, nullptr, sha256, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace zanto::keys
