// The exact response cache's keys.

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <memory>
#include <vector>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "shaping/shaping.hpp"

namespace zanto::shaping {
namespace {

namespace bj = boost::json;

std::string_view sv(const bj::string& s) {
  return {s.data(), s.size()};
}
std::string_view sv(bj::string_view s) {
  return {s.data(), s.size()};
}

// Members that do not make two requests different: the model counts through
// the resolved model ID, and the end-user tag and streaming do not change the answer.
bool ignoredKey(std::string_view k) {
  return k == "model" || k == "user" || k == "stream";
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes the canonical form (json::Canonical: sorted keys, no HTML escaping,
// numbers through double) of a key payload straight into SHA-256, a bounded
// buffer at a time, leaving out the ignored members of the body at every depth.
// Fetched once: naming the digest on every use looks it up every time.
const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

class CanonicalHasher {
 public:
  CanonicalHasher() : ctx_(EVP_MD_CTX_new()) {
    // Only an unusable OpenSSL fails here; the key then comes out empty, which
    // the cache treats as no key at all.
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), sha256(), nullptr) == 1;
    buf_.reserve(kFlushAt + 4096);
  }

  void raw(std::string_view s) { buf_.append(s); }
  void string(std::string_view s) {
    json::appendString(buf_, s, false);
    maybeFlush();
  }

  void body(const bj::object& o) {
    buf_.push_back('{');
    const std::size_t base = sorted_.size();
    for (const auto& kv : o) {
      if (!ignoredKey(sv(kv.key()))) sorted_.push_back(&kv);
    }
    std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(base), sorted_.end(),
              [](const auto* a, const auto* b) { return sv(a->key()) < sv(b->key()); });
    // Deeper objects push and pop above `base`, so walk by index.
    const std::size_t end = sorted_.size();
    for (std::size_t i = base; i < end; ++i) {
      if (i != base) buf_.push_back(',');
      string(sv(sorted_[i]->key()));
      buf_.push_back(':');
      value(sorted_[i]->value());
    }
    sorted_.resize(base);
    buf_.push_back('}');
  }

  void value(const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null:
        buf_.append("null");
        break;
      case bj::kind::bool_:
        buf_.append(v.get_bool() ? "true" : "false");
        break;
      case bj::kind::int64:
        json::appendFloat64(buf_, static_cast<double>(v.get_int64()));
        break;
      case bj::kind::uint64:
        json::appendFloat64(buf_, static_cast<double>(v.get_uint64()));
        break;
      case bj::kind::double_:
        json::appendFloat64(buf_, v.get_double());
        break;
      case bj::kind::string:
        string(sv(v.get_string()));
        break;
      case bj::kind::array: {
        buf_.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
          if (!first) buf_.push_back(',');
          first = false;
          value(e);
        }
        buf_.push_back(']');
        break;
      }
      case bj::kind::object:
        body(v.get_object());
        break;
    }
    maybeFlush();
  }

  std::string hex() {
    flush();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return {};
    return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;

  void maybeFlush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    if (ok_ && !buf_.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), buf_.data(), buf_.size()) == 1;
    buf_.clear();
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
  std::string buf_;
  std::vector<const bj::key_value_pair*> sorted_;
};

// The payload's members in ascending key order: body, consumer_id, kind, model_id.
std::string cacheKey(std::string_view kind, std::string_view consumerID, std::string_view modelID,
                     const bj::object& body) {
  CanonicalHasher h;
  h.raw("{\"body\":");
  h.body(body);
  h.raw(",\"consumer_id\":");
  h.string(consumerID);
  h.raw(",\"kind\":");
  h.string(kind);
  h.raw(",\"model_id\":");
  h.string(modelID);
  h.raw("}\n");
  return h.hex();
}

}  // namespace

// ---- keys -----------------------------------------------------------------------

bool IsStreamRequest(const bj::object& body) {
  const bj::value* v = body.if_contains("stream");
  if (v == nullptr) return false;
  if (const bool* b = v->if_bool()) return *b;
  if (const bj::string* s = v->if_string()) {
    return equalFoldASCII(sv(*s), "true") || sv(*s) == "1";
  }
  return false;
}

std::string ChatCacheKey(std::string_view consumerID, std::string_view modelID,
                         const bj::object& body) {
  return cacheKey("chat", consumerID, modelID, body);
}

std::string ResponsesCacheKey(std::string_view consumerID, std::string_view modelID,
                              const bj::object& body) {
  return cacheKey("responses", consumerID, modelID, body);
}

std::string EmbeddingsCacheKey(std::string_view consumerID, std::string_view modelID,
                               const bj::object& body) {
  return cacheKey("embeddings", consumerID, modelID, body);
}

bj::object canonicalBody(const bj::object& body) {
  bj::object out(body.storage());
  out.reserve(body.size());
  for (const auto& kv : body) {
    if (!ignoredKey(sv(kv.key()))) out.emplace(kv.key(), normalizeValue(kv.value()));
  }
  return out;
}

bj::value normalizeValue(const bj::value& v) {
  if (const bj::object* o = v.if_object()) return canonicalBody(*o);
  if (const bj::array* a = v.if_array()) {
    bj::array out(a->storage());
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(normalizeValue(e));
    return out;
  }
  return v;
}

std::string hashPayload(const bj::value& payload) {
  std::string text = json::Canonical(payload);
  text.push_back('\n');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, sha256(), nullptr) != 1) return {};
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace zanto::shaping
