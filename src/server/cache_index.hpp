#pragma once
// The keys of the live exact-cache entries, in memory, so that a miss is
// decided without asking the store. It may hold keys the store no longer has
// (the lookup then reads the store and misses); it lacks only entries other
// processes stored since the last rebuild, which then miss here once more.
// Thread-safe.

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/time.hpp"

namespace zanto::server {

class CacheIndex {
 public:
  // False when no live entry under the key can be in the store.
  bool mayHold(const std::string& key, Time at) const {
    std::lock_guard lk(mu_);
    auto it = keys_.find(key);
    return it != keys_.end() && it->second > at;
  }
  void add(const std::string& key, Time expires) {
    std::lock_guard lk(mu_);
    auto& e = keys_[key];
    if (e < expires) e = expires;
  }
  void clear() {
    std::lock_guard lk(mu_);
    keys_.clear();
  }
  // The store's live keys replace what is held, except live keys of this
  // process whose writes may still be queued.
  void replace(std::vector<std::pair<std::string, Time>> live) {
    std::unordered_map<std::string, Time> next;
    next.reserve(live.size());
    for (auto& [k, t] : live) next.emplace(std::move(k), t);
    std::lock_guard lk(mu_);
    // Entries of this process queued but not yet stored are kept.
    for (auto& [k, t] : keys_) {
      auto it = next.find(k);
      if (it == next.end()) {
        if (t > now()) next.emplace(k, t);
      } else if (it->second < t) {
        it->second = t;
      }
    }
    keys_ = std::move(next);
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return keys_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Time> keys_;
};

}  // namespace zanto::server
