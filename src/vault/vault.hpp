#pragma once
// Sealing of upstream API keys with AES-256-GCM under the master key from
// ZANTO_AI_MASTER_KEY. A Vault is immutable after construction; Encrypt and
// Decrypt are safe to call from many threads at once.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zanto::vault {

inline constexpr const char* kMasterKeyEnv = "ZANTO_AI_MASTER_KEY";

struct Sealed {
  std::string ciphertext;  // encrypted text followed by the 16-byte tag
  std::string nonce;       // 12 bytes
  int keyVersion = 0;
};

class Vault {
 public:
  // Reads and decodes ZANTO_AI_MASTER_KEY; version 1.
  static Result<Vault> Open();
  // Decodes a master key text (64 hex digits or 32 raw bytes, trimmed).
  static Result<std::string> DecodeMasterKey(std::string_view text);
  static Result<Vault> New(std::string_view key, int version);

  Result<Sealed> Encrypt(std::string_view plaintext) const;
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view nonce) const;
  int Version() const { return ver_; }

  Vault(const Vault&) = default;
  Vault& operator=(const Vault&) = default;
  ~Vault();

 private:
  Vault() = default;
  // The key stays in memory only; it is wiped when the last copy goes.
  std::shared_ptr<std::array<unsigned char, 32>> key_;
  int ver_ = 0;
};

}  // namespace zanto::vault
