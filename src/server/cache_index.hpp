#pragma once
// The keys of the live exact-cache entries, in memory, so that a miss is
// decided without asking the store, and a copy of the small entries most
// recently used, so that most hits do not ask it either. It may hold keys the
// store no longer has (the lookup then reads the store and misses); it lacks
// only entries other processes stored since the last rebuild, which then miss
// here once more. Thread-safe.

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "store/store.hpp"

namespace zanto::server {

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

  mutable std::mutex mu_;
  std::unordered_map<std::string, Key> keys_;
  std::unordered_map<std::string, Held> held_;
  std::list<std::string> lru_;  // most recent first
  size_t heldBytes_ = 0;
  const size_t maxHeld_;
};

}  // namespace zanto::server
