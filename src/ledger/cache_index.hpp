#pragma once
// The keys of the live exact-cache entries, in memory, so that a miss is
// decided without asking the store, and a copy of the small entries most
// recently used, so that most hits do not ask it either. It may hold keys the
// store no longer has (the lookup then reads the store and misses); it lacks
// only entries other processes stored since the last rebuild, which then miss
// here once more. Thread-safe.
//
// It also orders purges against the cache writes still queued: an entry
// answered before a purge is neither held nor stored after it, so a purge
// leaves no answer given before it behind.

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

class CacheIndex {
 public:
  // Entries larger than this are not held in memory.
  static constexpr size_t kMaxHeldEntry = 256 << 10;

  explicit CacheIndex(size_t maxHeldBytes = size_t{64} << 20) : maxHeld_(maxHeldBytes) {}

  // False when no live entry under the key can be in the store.
  bool mayHold(const std::string& key, Time at) const;
  void add(const std::string& key, Time expires);
  // The live entry of this consumer when a copy is held.
  std::optional<store::CacheEntry> held(const std::string& key, const std::string& consumerID,
                                        Time at);
  // Keeps a copy of a live entry (small ones only), least recently used out.
  void hold(const store::CacheEntry& e);
  void clear();
  // Notes the key and holds a copy of an entry about to be queued for the
  // store; false (nothing noted) when a purge came after it was answered.
  bool admit(const store::CacheEntry& e);
  // A purge: what is held goes, entries answered until now are refused from
  // here on, and `deleteStored` empties the store while no queued cache write
  // is being applied (see applying()).
  Result<int64_t> purge(const std::function<Result<int64_t>()>& deleteStored);
  // Held (shared) while queued writes are applied, so a purge waits for them.
  std::shared_lock<std::shared_mutex> applying() const;
  // Whether an entry answered at `created` was purged meanwhile (its queued
  // write must not be stored).
  bool purgedAfter(Time created) const;
  // The store's live keys replace what is held, except keys this process
  // added in the last `recent` (their writes may still be queued).
  void replace(std::vector<std::pair<std::string, Time>> live, Time at,
               std::chrono::seconds recent = std::chrono::seconds(10));
  size_t size() const;
  size_t heldBytes() const;

 private:
  struct Key {
    Time expires = kZeroTime;
    Time added = kZeroTime;
  };
  struct Held {
    store::CacheEntry entry;
    std::list<std::string>::iterator lru;
  };
  void dropHeld(std::unordered_map<std::string, Held>::iterator it);
  void addLocked(const std::string& key, Time expires);
  void holdLocked(const store::CacheEntry& e);
  void clearLocked();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Key> keys_;
  std::unordered_map<std::string, Held> held_;
  std::list<std::string> lru_;  // most recent first
  size_t heldBytes_ = 0;
  Time lastPurge_ = kZeroTime;
  mutable std::shared_mutex purgeGate_;
  const size_t maxHeld_;
};

}  // namespace zanto::ledger
