/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte master key. Open reads the key text
 * from the environment, DecodeMasterKey turns it into 32 raw bytes, and New copies them into a
 * buffer shared by every copy of the Vault; Open then wipes its own temporary copy. Encrypt draws
 * a fresh random nonce on each call and returns the ciphertext with the tag appended, and Decrypt
 * expects that same layout together with the same nonce. Each call builds its own cipher context,
 * so calls share only the key buffer and the cipher looked up once.
 */
#include "vault/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "common/strings.hpp"

namespace zanto::vault {
namespace {

// Twelve bytes is the nonce length GCM takes directly; Decrypt refuses any other length.
constexpr int kNonceSize = 12;
// The tag is stored after the encrypted bytes, so Decrypt treats the last 16 bytes of the
// ciphertext as the tag.
constexpr int kTagSize = 16;

// Reports only the earliest queued error of this thread and removes it from the queue; any later
// ones stay queued.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: naming the cipher on every call looks it up every time.
const EVP_CIPHER* aesGCM() {
  // The static is set once, even when first calls run at the same time, and is never freed; if the
  // fetch fails, the built-in descriptor is returned instead.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

}  // namespace

Vault::~Vault() = default;

Result<std::string> Vault::DecodeMasterKey(std::string_view text) {
  // Trimming keeps surrounding whitespace, such as a trailing newline, out of the 64 and 32 length
  // tests.
  std::string_view t = trimSpace(text);
  const std::string name = kMasterKeyEnv;
  if (t.empty()) return fail(name + " is required to encrypt or decrypt provider secrets");
  // Length alone picks the form. Exactly 64 characters must be hex, and any bad digit is an error
  // rather than a fallback to raw bytes; exactly 32 characters are taken raw; 40 characters fall
  // through to the last message.
  if (t.size() == 64) {
    std::string key;
    int bad = -1;
    if (!hexDecode(t, key, &bad)) {
      // Go names the byte as U+00XX followed by the character when printable.
      char hexbuf[8];
      // Four hex digits: a bad 'g' (0x67) prints as "U+0067 'g'".
      std::snprintf(hexbuf, sizeof hexbuf, "%04X", bad);
      std::string msg = "encoding/hex: invalid byte: U+" + std::string(hexbuf);
      // Only printable ASCII is quoted after the code; control bytes and bytes above 0x7E show the
      // code alone.
      if (bad >= 0x20 && bad < 0x7F) msg += " " + std::string("'") + static_cast<char>(bad) + "'";
      return fail(name + ": invalid hex master key: " + msg);
    }
    return key;
  }
  if (t.size() == 32) return std::string(t);
  return fail(name + " must be 64 hex characters or a raw 32-byte string");
}

Result<Vault> Vault::Open() {
  // An unset variable is treated like an empty one and gets the "is required" message.
  const char* env = std::getenv(kMasterKeyEnv);
  auto key = DecodeMasterKey(env ? env : "");
  if (!key) return std::unexpected(key.error());
  auto v = New(*key, 1);
  // New has already copied the bytes into its own buffer, so this wipes only the decoded
  // temporary, whether New succeeded or not.
  OPENSSL_cleanse(key->data(), key->size());
  return v;
}

Result<Vault> Vault::New(std::string_view key, int version) {
  if (key.size() != 32) return fail("master key must be 32 bytes, got " + std::to_string(key.size()));
  if (EVP_aes_256_gcm() == nullptr) return fail("creating AES cipher: " + opensslError());
  Vault v;
  // The deleter wipes the key before freeing it; since copies of a Vault share this pointer, that
  // happens when the last copy is released.
  v.key_ = std::shared_ptr<std::array<unsigned char, 32>>(
      new std::array<unsigned char, 32>(), [](std::array<unsigned char, 32>* k) {
        OPENSSL_cleanse(k->data(), k->size());
        delete k;
      });
  std::memcpy(v.key_->data(), key.data(), 32);
  v.ver_ = version;
  return v;
}

Result<Sealed> Vault::Encrypt(std::string_view plaintext) const {
  Sealed out;
  // A fresh random nonce on every call keeps a nonce from being reused under the same key, which
  // GCM relies on.
  out.nonce.resize(kNonceSize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.nonce.data()), kNonceSize) != 1) {
    return fail("generating nonce: " + opensslError());
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("creating GCM: " + opensslError());
  auto nonce = reinterpret_cast<const unsigned char*>(out.nonce.data());
  // Cipher first, then the nonce length, then key and nonce: the length has to be set before the
  // nonce is supplied.
  if (EVP_EncryptInit_ex(ctx.get(), aesGCM(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(), nonce) != 1) {
    return fail("creating GCM: " + opensslError());
  }
  // GCM output is as long as its input, so sizing for plaintext plus tag leaves room for the tag
  // right after the body.
  out.ciphertext.resize(plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  int len = 0, total = 0;
  // Empty plaintext skips the update, which leaves len at 0, so the result is the 16-byte tag
  // alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail("encrypting provider secret: " + opensslError());
  }
  total = len;
  // Final writes no bytes for GCM but completes the tag, which is then read into the space just
  // after the body.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + total + len) != 1) {
    return fail("encrypting provider secret: " + opensslError());
  }
  // For example, 5 bytes of plaintext give 5 + 0 + 16 = 21 bytes.
  out.ciphertext.resize(static_cast<size_t>(total + len + kTagSize));
  out.keyVersion = ver_;
  return out;
}

Result<std::string> Vault::Decrypt(std::string_view ciphertext, std::string_view nonce) const {
  if (nonce.size() != kNonceSize) return fail("invalid nonce length " + std::to_string(nonce.size()));
  // Every authentication-related failure returns this same message, so callers cannot tell which
  // check failed.
  const std::string authFailed = "decrypting provider secret: cipher: message authentication failed";
  // Anything shorter than a tag cannot be a sealed value.
  if (ciphertext.size() < kTagSize) return fail(authFailed);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("creating GCM: " + opensslError());
  if (EVP_DecryptInit_ex(ctx.get(), aesGCM(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return fail("creating GCM: " + opensslError());
  }
  // For example, 21 bytes split into a 5-byte body and a 16-byte tag.
  size_t bodyLen = ciphertext.size() - kTagSize;
  std::string plain(bodyLen, '\0');
  int len = 0;
  auto* src = reinterpret_cast<const unsigned char*>(ciphertext.data());
  if (bodyLen > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                       &len, src, static_cast<int>(bodyLen)) != 1) {
    return fail(authFailed);
  }
  // The tag is copied because the ctrl call takes a mutable pointer.
  std::string tag(ciphertext.substr(bodyLen));
  // The expected tag must be set before Final, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return fail(authFailed);
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    // Wipes plaintext that failed authentication before discarding it.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(authFailed);
  }
  return plain;
}

}  // namespace zanto::vault
