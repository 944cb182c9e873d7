#include "ledger/cache_index.hpp"

namespace zanto::ledger {

namespace {

size_t bytesOf(const store::CacheEntry& e) {
  return e.ResponseJSON.size() + e.CacheKey.size() + e.ConsumerID.size() + e.ModelID.size() + 128;
}

}  // namespace

bool CacheIndex::mayHold(const std::string& key, Time at) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.expires > at;
}

void CacheIndex::add(const std::string& key, Time expires) {
  std::lock_guard lk(mu_);
  addLocked(key, expires);
}

void CacheIndex::addLocked(const std::string& key, Time expires) {
  auto& k = keys_[key];
  if (k.expires < expires) k.expires = expires;
  k.added = now();
}

std::optional<store::CacheEntry> CacheIndex::held(const std::string& key,
                                                  const std::string& consumerID, Time at) {
  std::lock_guard lk(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  if (it->second.entry.ExpiresAt <= at) {
    dropHeld(it);
    return std::nullopt;
  }
  if (it->second.entry.ConsumerID != consumerID) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.entry;
}

void CacheIndex::hold(const store::CacheEntry& e) {
  std::lock_guard lk(mu_);
  holdLocked(e);
}

void CacheIndex::holdLocked(const store::CacheEntry& e) {
  size_t bytes = bytesOf(e);
  if (e.ResponseJSON.size() > kMaxHeldEntry || bytes > maxHeld_) return;
  if (auto it = held_.find(e.CacheKey); it != held_.end()) dropHeld(it);
  while (heldBytes_ + bytes > maxHeld_ && !lru_.empty()) dropHeld(held_.find(lru_.back()));
  lru_.push_front(e.CacheKey);
  held_.emplace(e.CacheKey, Held{e, lru_.begin()});
  heldBytes_ += bytes;
}

void CacheIndex::dropHeld(std::unordered_map<std::string, Held>::iterator it) {
  heldBytes_ -= bytesOf(it->second.entry);
  lru_.erase(it->second.lru);
  held_.erase(it);
}

bool CacheIndex::admit(const store::CacheEntry& e) {
  std::lock_guard lk(mu_);
  if (e.CreatedAt <= lastPurge_) return false;
  addLocked(e.CacheKey, e.ExpiresAt);
  holdLocked(e);
  return true;
}

Result<int64_t> CacheIndex::purge(const std::function<Result<int64_t>()>& deleteStored) {
  std::unique_lock gate(purgeGate_);
  {
    std::lock_guard lk(mu_);
    lastPurge_ = now();
    clearLocked();
  }
  return deleteStored();
}

std::shared_lock<std::shared_mutex> CacheIndex::applying() const {
  return std::shared_lock(purgeGate_);
}

bool CacheIndex::purgedAfter(Time created) const {
  std::lock_guard lk(mu_);
  return created <= lastPurge_;
}

void CacheIndex::clear() {
  std::lock_guard lk(mu_);
  clearLocked();
}

void CacheIndex::clearLocked() {
  keys_.clear();
  held_.clear();
  lru_.clear();
  heldBytes_ = 0;
}

void CacheIndex::replace(std::vector<std::pair<std::string, Time>> live, Time at,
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

size_t CacheIndex::size() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

size_t CacheIndex::heldBytes() const {
  std::lock_guard lk(mu_);
  return heldBytes_;
}

}  // namespace zanto::ledger
