#pragma once
// Allowances shared by every gateway process on one database: a consumer's
// monthly request quota, a budget, a cap on requests in flight.
//
// Each process holds a lease on each allowance it serves: a number of units
// the store granted it (one transaction, serialised per allowance, that
// counts what is stored as spent and every other process's lease). A lease
// is `free` units (not yet taken) plus `inUse` (taken by requests running
// now) plus `pending` (spent by finished requests whose usage is not stored
// yet). Admission takes from `free` in memory; only when that is empty does
// a request wait for a grant. A background step renews each lease before it
// expires, sizes its free part to the recent rate of takes (never above an
// eighth of the allowance), gives the free part back after a step (250 ms)
// without takes, and drops an idle lease; a stopping process returns all of
// its leases.
// A process that dies stops renewing: its leases expire after the TTL.
//
// Every admitted unit is backed by a lease, and the stored leases plus the
// stored spend never exceed the allowance, so requests and in-flight caps
// hold exactly across processes. What a lease holds but does not use is
// what the other processes may be refused early: at most the free parts
// outstanding (each process's recent rate for one second, capped as above),
// for at most one step after the process stops asking. Budgets take a
// request's reservation (at most an eighth of the budget; when less is left,
// what is left) and settle at its real cost: like one process, they refuse
// only once nothing is left, so they are passed by at most what the last
// requests admitted on each process (and those in flight) cost beyond what
// they took.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/time.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

// One allowance as a request meets it.
struct LeaseSpec {
  enum class Kind : uint8_t { Requests, InFlight, Cost };
  Kind kind = Kind::Requests;
  std::string key;  // names the allowance and its period
  int64_t limit = 0;
  // How the store reads what was spent (see store::LeaseAsk).
  std::string scope, id, window;
  Time from = kZeroTime;
  // The refusal when the allowance has nothing left, and whether waiting
  // can cure it (a cap in flight) or not (a quota, a budget).
  std::string reason;
  bool final = true;
};

struct LeaseEntry;
class LeasePool;

// What one request took from the leases. Taken units not spent go back when
// the request settles or ends; spent ones stay leased until the hold is
// released, after the request's writes are stored.
class LeaseHold {
 public:
  LeaseHold() = default;
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  ~LeaseHold();
  // The request's usage is known: its request counts when `requests` > 0,
  // its places in flight end, its cost replaces its reservation. Later
  // calls do nothing.
  void settle(int64_t requests, int64_t cost);
  // Gives every taken unit back (a refused request).
  void release();
  // Its spend is stored now: no longer leased on top of the stored usage.
  void stored();

 private:
  friend class LeasePool;
  struct Part {
    std::shared_ptr<LeaseEntry> entry;
    LeaseSpec::Kind kind;
    int64_t inUse = 0, pending = 0;
  };
  std::mutex mu_;
  std::vector<Part> parts_;
  bool settled_ = false;
};

class LeasePool {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the epoch
  static constexpr int64_t kTTLms = 5000;
  // Stays idle this long before its lease is dropped.
  static constexpr int64_t kIdleMS = 10000;

  // `gate` (may be null) is the one the accounting writer commits under: a
  // grant holds it, so it never sees a spend both stored and still leased.
  LeasePool(store::Store& st, std::string instance, Clock clock = {}, std::mutex* gate = nullptr);
  const std::string& instance() const { return instance_; }

  // In memory: takes up to `units` (at least one) from the lease of `s`
  // into `hold`. False when the lease has nothing free.
  bool take(const LeaseSpec& s, int64_t units, LeaseHold& hold);
  enum class Grant : uint8_t { Taken, Refused, StoreFailed };
  // A store call: asks for more of the lease, then takes. Refused when the
  // allowance has nothing left for this process.
  Grant grantAndTake(const LeaseSpec& s, int64_t units, LeaseHold& hold);
  // A store call per lease that needs it: renews, resizes and drops leases.
  void maintain();
  // Drops every lease of this process from the store.
  Status returnAll();
  // The hold's spend is in the writes of the usage event named by `token`
  // (eventToken); committed() of those writes marks it stored.
  void expectStored(std::string token, const std::shared_ptr<LeaseHold>& hold);
  // Writes now stored; call under the gate, in the same step as the commit.
  void committed(const std::vector<store::AccountingOp>& ops);
  static std::string eventToken(const store::UsageEvent& e);

  // Free units held for a key, for tests.
  int64_t freeUnits(const std::string& key) const;
  // Leases this process holds in the store, and grants asked for so far.
  size_t held() const;
  uint64_t grants() const { return grants_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<LeaseEntry> entryFor(const LeaseSpec& s);
  // `count`: the units count toward the recent rate (not a retry's);
  // `partial`: any free unit will do (after a grant that gave less).
  bool takeFrom(const std::shared_ptr<LeaseEntry>& e, const LeaseSpec& s, int64_t units,
                LeaseHold& hold, bool count, bool partial);
  // The most free units one process holds: an eighth of the allowance.
  static int64_t cap(const LeaseSpec& s);
  // The free units worth holding: the recent rate for a second, capped.
  static int64_t target(const LeaseEntry& e, int64_t units);
  Result<int64_t> grant(LeaseEntry& e, int64_t want, bool dropIfIdle);
  int64_t nowMS() const;

  store::Store& store_;
  std::string instance_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<LeaseEntry>> entries_;
  int64_t lastTickMS_ = 0;
  std::atomic<uint64_t> grants_{0};
  std::mutex* gate_ = nullptr;
  std::mutex storedMu_;
  std::unordered_map<std::string, std::weak_ptr<LeaseHold>> awaitingStore_;
};

// The lease keys, one per allowance and period.
std::string requestsLeaseKey(const std::string& consumerID, const std::string& window);
std::string inFlightLeaseKey(const std::string& scope, const std::string& id);
std::string budgetLeaseKey(const std::string& scope, const std::string& id, Time periodStart);

}  // namespace zanto::ledger
