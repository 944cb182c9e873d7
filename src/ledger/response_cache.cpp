#include "ledger/response_cache.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "shaping/shaping.hpp"

namespace zanto::ledger {

namespace {

size_t bytesOf(const store::CacheEntry& e) {
  return e.ResponseJSON.size() + e.CacheKey.size() + e.ConsumerID.size() + e.ModelID.size() + 128;
}

}  // namespace

ResponseCache::ResponseCache(const config::ExactCacheConfig& cfg, store::Store& st,
                             size_t maxHeldBytes)
    : cfg_(cfg), store_(st), maxHeld_(maxHeldBytes) {}

bool ResponseCache::chatEligible(const boost::json::object& body) const {
  if (!cfg_.Enabled || shaping::IsStreamRequest(body)) return false;
  if (!cfg_.OnlyTemperatureZero) return true;
  const boost::json::value* t = body.if_contains("temperature");
  if (t == nullptr || !t->is_number()) return false;
  return shaping::num(*t) == 0;
}

ResponseCache::Probe ResponseCache::probe(const std::string& key, const std::string& consumerID,
                                          Time at) {
  // An empty key is no key: nothing is stored or served under it.
  if (!cfg_.Enabled || key.empty()) return {};
  std::lock_guard lk(mu_);
  auto k = keys_.find(key);
  if (k == keys_.end() || k->second.expires <= at) return {};
  auto it = held_.find(key);
  if (it == held_.end()) return {nullptr, true};
  if (it->second.entry->ExpiresAt <= at) {
    dropHeld(it);
    return {nullptr, true};
  }
  // Another consumer's entry under this key: the store is asked, as before
  // copies were held.
  if (it->second.entry->ConsumerID != consumerID) return {nullptr, true};
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return {it->second.entry, false};
}

ResponseCache::Entry ResponseCache::fetch(const std::string& key, const std::string& consumerID) {
  if (!cfg_.Enabled || key.empty()) return nullptr;
  auto got = store_.GetCacheEntry(key, consumerID);
  if (!got || !got->found) return nullptr;
  auto e = std::make_shared<const store::CacheEntry>(std::move(got->entry));
  hold(e);
  return e;
}

ResponseCache::Entry ResponseCache::keep(Answer a) {
  if (!cfg_.Enabled || a.key.empty()) return nullptr;
  auto e = std::make_shared<store::CacheEntry>();
  e->CacheKey = std::move(a.key);
  e->ConsumerID = std::move(a.consumerID);
  e->ModelID = std::move(a.modelID);
  e->ResponseJSON = std::move(a.body);
  e->PromptTokens = a.promptTokens;
  e->CompletionTokens = a.completionTokens;
  e->CreatedAt = a.at;
  e->ExpiresAt = addSaturating(a.at, a.chat ? cfg_.DefaultTTL : cfg_.EmbeddingsTTL);
  Entry kept = std::move(e);
  std::lock_guard lk(mu_);
  // An answer given before a purge that overtook it is not cached.
  if (kept->CreatedAt <= lastPurge_) return nullptr;
  addLocked(kept->CacheKey, kept->ExpiresAt);
  holdLocked(kept);
  return kept;
}

Result<int64_t> ResponseCache::purge() {
  std::unique_lock gate(purgeGate_);
  {
    std::lock_guard lk(mu_);
    lastPurge_ = now();
    clearLocked();
  }
  return store_.PurgeCache();
}

std::shared_lock<std::shared_mutex> ResponseCache::applying() const {
  return std::shared_lock(purgeGate_);
}

bool ResponseCache::purgedAfter(Time created) const {
  std::lock_guard lk(mu_);
  return created <= lastPurge_;
}

Status ResponseCache::refreshIndex(Time at) {
  auto keys = store_.ListLiveCacheKeys(at);
  if (!keys) return std::unexpected(keys.error());
  replace(std::move(*keys), at);
  return ok();
}

bool ResponseCache::mayHold(const std::string& key, Time at) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.expires > at;
}

void ResponseCache::add(const std::string& key, Time expires) {
  std::lock_guard lk(mu_);
  addLocked(key, expires);
}

void ResponseCache::addLocked(const std::string& key, Time expires) {
  auto& k = keys_[key];
  if (k.expires < expires) k.expires = expires;
  k.added = now();
}

ResponseCache::Entry ResponseCache::held(const std::string& key, const std::string& consumerID,
                                         Time at) {
  std::lock_guard lk(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return nullptr;
  if (it->second.entry->ExpiresAt <= at) {
    dropHeld(it);
    return nullptr;
  }
  if (it->second.entry->ConsumerID != consumerID) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.entry;
}

void ResponseCache::hold(Entry e) {
  if (!e) return;
  std::lock_guard lk(mu_);
  holdLocked(std::move(e));
}

void ResponseCache::holdLocked(Entry e) {
  size_t bytes = bytesOf(*e);
  if (e->ResponseJSON.size() > kMaxHeldEntry || bytes > maxHeld_) return;
  if (auto it = held_.find(e->CacheKey); it != held_.end()) dropHeld(it);
  while (heldBytes_ + bytes > maxHeld_ && !lru_.empty()) dropHeld(held_.find(lru_.back()));
  lru_.push_front(e->CacheKey);
  const std::string& key = e->CacheKey;
  held_.emplace(key, Held{std::move(e), lru_.begin()});
  heldBytes_ += bytes;
}

void ResponseCache::dropHeld(std::unordered_map<std::string, Held>::iterator it) {
  heldBytes_ -= bytesOf(*it->second.entry);
  lru_.erase(it->second.lru);
  held_.erase(it);
}

void ResponseCache::clear() {
  std::lock_guard lk(mu_);
  clearLocked();
}

void ResponseCache::clearLocked() {
  keys_.clear();
  held_.clear();
  lru_.clear();
  heldBytes_ = 0;
}

void ResponseCache::replace(std::vector<std::pair<std::string, Time>> live, Time at,
                            std::chrono::seconds recent) {
  std::unordered_map<std::string, Key> next;
  next.reserve(live.size());
  for (auto& [k, t] : live) next.emplace(std::move(k), Key{t, kZeroTime});
  std::lock_guard lk(mu_);
  for (auto& [k, v] : keys_) {
    auto it = next.find(k);
    if (it == next.end()) {
      if (v.expires > at && v.added > at - recent) next.emplace(k, v);
    } else {
      it->second.added = v.added;
      if (it->second.expires < v.expires) it->second.expires = v.expires;
    }
  }
  keys_ = std::move(next);
  // A copy of an entry the store no longer has (purged elsewhere) goes too.
  for (auto it = held_.begin(); it != held_.end();) {
    auto after = std::next(it);
    if (!keys_.count(it->first)) dropHeld(it);
    it = after;
  }
}

size_t ResponseCache::size() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

size_t ResponseCache::heldBytes() const {
  std::lock_guard lk(mu_);
  return heldBytes_;
}

}  // namespace zanto::ledger
