#include <gtest/gtest.h>

#include <cstdlib>

#include "vault/vault.hpp"

namespace zanto::vault {
namespace {

const std::string kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(VaultOpen, DecodesTheMasterKey) {
  const std::string name = "ZANTO_AI_MASTER_KEY";
  struct Case {
    std::string env;
    std::string err;  // empty: opens
  } cases[] = {
      {"  " + kHexKey + "\n", ""},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", ""},
      {std::string(32, 'k'), ""},
      {"", name + " is required to encrypt or decrypt provider secrets"},
      {"   ", name + " is required to encrypt or decrypt provider secrets"},
      {kHexKey.substr(1), name + " must be 64 hex characters or a raw 32-byte string"},
      {kHexKey + "0", name + " must be 64 hex characters or a raw 32-byte string"},
      {std::string(31, 'k'), name + " must be 64 hex characters or a raw 32-byte string"},
      {std::string(33, 'k'), name + " must be 64 hex characters or a raw 32-byte string"},
      // 31 characters, 32 bytes would be needed: non-ASCII counts in bytes.
      {std::string(30, 'k') + "\xc3\xbc", ""},
      {std::string(31, 'k') + "\xc3\xbc", name + " must be 64 hex characters or a raw 32-byte string"},
      {std::string(63, 'a') + "g",
       name + ": invalid hex master key: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    setenv("ZANTO_AI_MASTER_KEY", c.env.c_str(), 1);
    auto v = Vault::Open();
    if (c.err.empty()) {
      EXPECT_TRUE(v) << c.env << (v ? "" : v.error().message);
    } else {
      ASSERT_FALSE(v) << c.env;
      EXPECT_EQ(v.error().message, c.err);
    }
  }
  unsetenv("ZANTO_AI_MASTER_KEY");
  auto none = Vault::Open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, name + " is required to encrypt or decrypt provider secrets");
}

TEST(VaultOpen, UpperAndLowerHexGiveTheSameKey) {
  auto lower = Vault::DecodeMasterKey(kHexKey);
  std::string upper = kHexKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto up = Vault::DecodeMasterKey(upper);
  ASSERT_TRUE(lower && up);
  EXPECT_EQ(*lower, *up);
}

TEST(VaultCrypto, RoundTripAndTamper) {
  auto v = Vault::New(std::string(32, 'a'), 1);
  ASSERT_TRUE(v);
  auto sealed = v->Encrypt("sk-test-123");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->nonce.size(), 12u);
  EXPECT_EQ(sealed->keyVersion, 1);
  EXPECT_EQ(sealed->ciphertext.size(), std::string("sk-test-123").size() + 16);
  EXPECT_EQ(*v->Decrypt(sealed->ciphertext, sealed->nonce), "sk-test-123");

  auto again = v->Encrypt("sk-test-123");
  EXPECT_NE(again->ciphertext, sealed->ciphertext);
  EXPECT_NE(again->nonce, sealed->nonce);

  auto empty = v->Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*v->Decrypt(empty->ciphertext, empty->nonce), "");

  const std::string authFailed = "decrypting provider secret: cipher: message authentication failed";
  auto other = Vault::New(std::string(32, 'b'), 1);
  EXPECT_EQ(other->Decrypt(sealed->ciphertext, sealed->nonce).error().message, authFailed);
  std::string flipped = sealed->ciphertext;
  flipped[0] ^= 1;
  EXPECT_EQ(v->Decrypt(flipped, sealed->nonce).error().message, authFailed);
  EXPECT_EQ(v->Decrypt("short", sealed->nonce).error().message, authFailed);
  EXPECT_EQ(v->Decrypt(sealed->ciphertext, std::string(11, 'n')).error().message,
            "invalid nonce length 11");
}

TEST(VaultNew, RequiresA32ByteKey) {
  auto v = Vault::New("short", 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "master key must be 32 bytes, got 5");
}

}  // namespace
}  // namespace zanto::vault
