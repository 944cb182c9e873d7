#pragma once
// The exact response cache, whole: which requests it answers (eligibility),
// how long an answer lives, the keys of the live entries (so a miss is
// decided without the store), copies of the small entries most recently used
// (so most hits do not ask the store either), the lookup and the keeping of
// an answer, and the purge.
//
// The index may hold keys the store no longer has (the lookup then reads the
// store and misses); it lacks only entries other processes stored since the
// last refreshIndex, which then miss here once more.
//
// Threading: every method may be called from any thread. Entries are shared
// as `shared_ptr<const CacheEntry>`: a lookup copies a pointer under the
// lock, never an answer. The blocking methods (fetch, purge, refreshIndex)
// call the store and belong on the store executor.
//
// A purge is ordered against the cache writes still queued: an entry
// answered before a purge is neither held nor stored after it, so a purge
// leaves no answer given before it behind (the accounting queue asks
// purgedAfter under applying()).

#include <boost/json/fwd.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "config/config.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

class ResponseCache {
 public:
  using Entry = std::shared_ptr<const store::CacheEntry>;
  // Entries larger than this are not held in memory.
  static constexpr size_t kMaxHeldEntry = 256 << 10;

  // The store must outlive the cache.
  ResponseCache(const config::ExactCacheConfig& cfg, store::Store& st,
                size_t maxHeldBytes = size_t{64} << 20);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  bool enabled() const { return cfg_.Enabled; }
  config::Duration chatTTL() const { return cfg_.DefaultTTL; }
  config::Duration embeddingsTTL() const { return cfg_.EmbeddingsTTL; }
  // Off, or a stream: false. With only_temperature_zero, a numeric
  // temperature equal to 0 is required.
  bool chatEligible(const boost::json::object& body) const;
  // Every embeddings request is cacheable while the cache is on.
  bool embeddingsEligible() const { return cfg_.Enabled; }

  // ---- lookup
  // The in-memory step: the held copy of this consumer's live entry, or
  // whether the store may have one (fetch then asks it).
  struct Probe {
    Entry entry;
    bool askStore = false;
  };
  Probe probe(const std::string& key, const std::string& consumerID, Time at);
  // The store's live entry of this consumer, held for next time; null on a
  // miss or a store error (an error counts as a miss). Blocking.
  Entry fetch(const std::string& key, const std::string& consumerID);

  // ---- keeping an answer
  struct Answer {
    std::string key;
    std::string consumerID;
    std::string modelID;
    std::string body;
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    bool chat = true;  // chat lifetime; else the embeddings one
    Time at = kZeroTime;
  };
  // The entry to store for an answer, already noted and held; null while the
  // cache is off, without a key, or when a purge came after the answer.
  Entry keep(Answer a);

  // ---- purges and the store's view
  // What is held goes, entries answered until now are refused from here on,
  // and the store is emptied while no queued cache write is being applied.
  // Blocking. Returns the number of stored entries removed.
  Result<int64_t> purge();
  // Held (shared) while queued writes are applied, so a purge waits for them.
  std::shared_lock<std::shared_mutex> applying() const;
  // Whether an entry answered at `created` was purged meanwhile (its queued
  // write must not be stored).
  bool purgedAfter(Time created) const;
  // Reads the store's live keys and takes them over (see replace). Blocking.
  Status refreshIndex(Time at);

  // ---- the memory side, directly (refreshIndex and tests)
  // False when no live entry under the key can be in the store.
  bool mayHold(const std::string& key, Time at) const;
  void add(const std::string& key, Time expires);
  // The live entry of this consumer when a copy is held.
  Entry held(const std::string& key, const std::string& consumerID, Time at);
  // Keeps a copy of a live entry (small ones only), least recently used out.
  void hold(Entry e);
  void clear();
  // The store's live keys replace what is known, except keys this process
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
    Entry entry;
    std::list<std::string>::iterator lru;
  };
  void dropHeld(std::unordered_map<std::string, Held>::iterator it);
  void addLocked(const std::string& key, Time expires);
  void holdLocked(Entry e);
  void clearLocked();

  const config::ExactCacheConfig cfg_;
  store::Store& store_;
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
