#include "ledger/leases.hpp"

#include <algorithm>
#include <cmath>

#include "common/log.hpp"

namespace zanto::ledger {

struct LeaseEntry {
  std::mutex mu;
  LeaseSpec spec;
  int64_t free = 0, inUse = 0, pending = 0;
  int64_t expiresMS = 0;
  // Units asked for since the last background step, and their rate.
  int64_t asked = 0;
  double perSecond = 0;
  int64_t lastUseMS = 0, lastUnits = 1;
  bool held = false;  // the store has a lease row for it
  // Grants of one lease take turns in this process, so each sees the last.
  std::mutex grantMu;
};

std::string requestsLeaseKey(const std::string& consumerID, const std::string& window) {
  return "requests/" + consumerID + "/" + window;
}

std::string inFlightLeaseKey(const std::string& scope, const std::string& id) {
  return "inflight/" + scope + "/" + id;
}

std::string budgetLeaseKey(const std::string& scope, const std::string& id, Time periodStart) {
  return "budget/" + scope + "/" + id + "/" + formatRFC3339Nano(periodStart);
}

// ---- hold -------------------------------------------------------------------

LeaseHold::~LeaseHold() {
  release();
  stored();
}

void LeaseHold::stored() {
  std::lock_guard lk(mu_);
  for (auto& p : parts_) {
    if (!p.pending) continue;
    std::lock_guard elk(p.entry->mu);
    p.entry->pending -= p.pending;
    p.pending = 0;
  }
}

void LeaseHold::release() {
  std::lock_guard lk(mu_);
  for (auto& p : parts_) {
    if (!p.inUse) continue;
    std::lock_guard elk(p.entry->mu);
    p.entry->inUse -= p.inUse;
    p.entry->free += p.inUse;
    p.inUse = 0;
  }
}

void LeaseHold::settle(int64_t requests, int64_t cost) {
  std::lock_guard lk(mu_);
  if (settled_) return;
  settled_ = true;
  for (auto& p : parts_) {
    int64_t spent = 0;
    if (p.kind == LeaseSpec::Kind::Requests) spent = requests > 0 ? p.inUse : 0;
    if (p.kind == LeaseSpec::Kind::Cost) spent = std::max<int64_t>(cost, 0);
    std::lock_guard elk(p.entry->mu);
    // The reservation's rest comes back; a cost above it is owed from the
    // free units (they may go below zero until the next grant).
    p.entry->inUse -= p.inUse;
    p.entry->free += p.inUse - spent;
    p.entry->pending += spent;
    p.pending += spent;
    p.inUse = 0;
  }
}

// ---- pool -------------------------------------------------------------------

LeasePool::LeasePool(store::Store& st, std::string instance, Clock clock, std::mutex* gate)
    : store_(st), instance_(std::move(instance)), clock_(std::move(clock)), gate_(gate) {}

std::string LeasePool::eventToken(const store::UsageEvent& e) {
  return e.ConsumerID + '\n' + e.RequestID + '\n' + std::to_string(unixNanos(e.TS));
}

void LeasePool::expectStored(std::string token, const std::shared_ptr<LeaseHold>& hold) {
  std::lock_guard lk(storedMu_);
  awaitingStore_[std::move(token)] = hold;
}

void LeasePool::committed(const std::vector<store::AccountingOp>& ops) {
  std::vector<std::shared_ptr<LeaseHold>> done;
  {
    std::lock_guard lk(storedMu_);
    if (awaitingStore_.empty()) return;
    for (const auto& op : ops) {
      const auto* e = std::get_if<store::UsageEvent>(&op);
      if (!e) continue;
      auto it = awaitingStore_.find(eventToken(*e));
      if (it == awaitingStore_.end()) continue;
      if (auto h = it->second.lock()) done.push_back(std::move(h));
      awaitingStore_.erase(it);
    }
  }
  for (auto& h : done) h->stored();
}

int64_t LeasePool::nowMS() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<LeaseEntry> LeasePool::entryFor(const LeaseSpec& s) {
  std::lock_guard lk(mu_);
  auto& e = entries_[s.key];
  if (!e) e = std::make_shared<LeaseEntry>();
  return e;
}

int64_t LeasePool::cap(const LeaseSpec& s) {
  return std::max<int64_t>(1, s.limit / 8);
}

bool LeasePool::take(const LeaseSpec& s, int64_t units, LeaseHold& hold) {
  return takeFrom(entryFor(s), s, std::max<int64_t>(units, 1), hold, true, false);
}

bool LeasePool::takeFrom(const std::shared_ptr<LeaseEntry>& e, const LeaseSpec& s, int64_t units,
                         LeaseHold& hold, bool count, bool partial) {
  int64_t now = nowMS();
  // A reservation above the cap takes the cap: no process holds more.
  int64_t want = std::min(units, cap(s)), got = 0;
  {
    std::lock_guard lk(e->mu);
    // The key fixes everything but the limit: the texts are copied once.
    if (e->spec.key.empty())
      e->spec = s;
    else
      e->spec.limit = s.limit;
    e->lastUseMS = now;
    e->lastUnits = units;
    if (count) e->asked += want;
    // Units of an expired lease are no longer backed by the store.
    if (e->expiresMS <= now) return false;
    if (e->free < (partial ? 1 : want)) return false;
    got = std::min(want, e->free);
    e->free -= got;
    e->inUse += got;
  }
  std::lock_guard hlk(hold.mu_);
  hold.parts_.push_back({e, s.kind, got, 0});
  return true;
}

int64_t LeasePool::target(const LeaseEntry& e, int64_t units) {
  auto rate = static_cast<int64_t>(std::ceil(e.perSecond));
  // No process holds more than an eighth of an allowance unused, so the
  // others are never kept waiting for much.
  return std::clamp<int64_t>(std::max(rate, units), 1, cap(e.spec));
}

Result<int64_t> LeasePool::grant(LeaseEntry& e, int64_t want, bool dropIfIdle) {
  // No commit between reading what is kept and what is stored.
  std::unique_lock<std::mutex> gate;
  if (gate_) gate = std::unique_lock(*gate_);
  store::LeaseAsk a;
  int64_t before = 0;
  {
    std::lock_guard lk(e.mu);
    a.Key = e.spec.key;
    a.Limit = e.spec.limit;
    a.Keep = e.inUse + e.pending;
    before = e.free;
    if (dropIfIdle && a.Keep == 0) want = 0;
    a.Scope = e.spec.scope;
    a.ID = e.spec.id;
    a.Window = e.spec.window;
    a.From = e.spec.from;
    switch (e.spec.kind) {
      case LeaseSpec::Kind::Requests:
        a.SpentBy = store::LeaseAsk::Spent::Requests;
        break;
      case LeaseSpec::Kind::Cost:
        a.SpentBy = store::LeaseAsk::Spent::Cost;
        break;
      case LeaseSpec::Kind::InFlight:
        a.SpentBy = store::LeaseAsk::Spent::Nothing;
        break;
    }
  }
  a.Instance = instance_;
  a.Want = want;
  a.NowMS = nowMS();
  a.TTLMS = kTTLms;
  grants_.fetch_add(1, std::memory_order_relaxed);
  auto g = store_.GrantLease(a);
  if (!g) return g;
  std::lock_guard lk(e.mu);
  // The stored lease is now what was granted plus what was kept; takes
  // and settlements since the read moved units between the parts.
  e.free += *g - before;
  e.expiresMS = a.NowMS + kTTLms;
  e.held = *g + a.Keep > 0;
  return g;
}

LeasePool::Grant LeasePool::grantAndTake(const LeaseSpec& s, int64_t units, LeaseHold& hold) {
  units = std::max<int64_t>(units, 1);
  auto e = entryFor(s);
  std::lock_guard glk(e->grantMu);
  // Another request's grant may have just filled it.
  if (takeFrom(e, s, units, hold, false, false)) return Grant::Taken;
  int64_t want;
  {
    std::lock_guard lk(e->mu);
    want = target(*e, units);
  }
  auto g = grant(*e, want, false);
  if (!g) {
    log::warn("allowance lease grant failed; admitting on this process's counts",
              {{"lease", s.key}, {"error", g.error().message}});
    return Grant::StoreFailed;
  }
  // What is left, even less than the reservation: as on one process, a
  // budget refuses only once nothing is left.
  return takeFrom(e, s, units, hold, false, true) ? Grant::Taken : Grant::Refused;
}

void LeasePool::maintain() {
  int64_t now = nowMS();
  {
    // Holds whose writes were given up are gone without a commit.
    std::lock_guard lk(storedMu_);
    std::erase_if(awaitingStore_, [](const auto& kv) { return kv.second.expired(); });
  }
  std::vector<std::pair<std::string, std::shared_ptr<LeaseEntry>>> list;
  double seconds;
  {
    std::lock_guard lk(mu_);
    seconds = lastTickMS_ ? std::max<double>(now - lastTickMS_, 1) / 1000.0 : 0.25;
    lastTickMS_ = now;
    list.assign(entries_.begin(), entries_.end());
  }
  for (auto& [key, e] : list) {
    std::unique_lock glk(e->grantMu, std::try_to_lock);
    if (!glk) continue;  // a request's grant is renewing it now
    bool idle, renew = false;
    int64_t want = 0;
    {
      std::lock_guard lk(e->mu);
      int64_t asked = e->asked;
      e->perSecond = 0.5 * e->perSecond + 0.5 * (static_cast<double>(asked) / seconds);
      e->asked = 0;
      idle = e->inUse == 0 && e->pending == 0 && now - e->lastUseMS > kIdleMS;
      // Nothing asked for since the last step: the free units go back, so
      // another process can have them.
      want = asked ? target(*e, e->lastUnits) : 0;
      if (e->held) {
        renew = e->expiresMS - now < kTTLms / 2 || e->free < (want + 1) / 2 || e->free > 2 * want;
      } else {
        renew = e->inUse + e->pending > 0;  // a lease lost to the store comes back
      }
      if (idle) renew = e->held;
    }
    if (renew) {
      if (auto g = grant(*e, idle ? 0 : want, idle); !g) {
        log::warn("allowance lease renewal failed", {{"lease", key}, {"error", g.error().message}});
        continue;
      }
    }
    if (idle) {
      std::lock_guard lk(mu_);
      std::lock_guard elk(e->mu);
      // Still idle and released: forgotten. A request that took it since
      // holds its own reference and its next grant stores it again.
      if (!e->held && e->inUse == 0 && e->pending == 0) entries_.erase(key);
    }
  }
}

Status LeasePool::returnAll() {
  {
    std::lock_guard lk(mu_);
    for (auto& [key, e] : entries_) {
      std::lock_guard elk(e->mu);
      e->free = 0;
      e->expiresMS = 0;
      e->held = false;
    }
  }
  return store_.ReturnLeases(instance_);
}

size_t LeasePool::held() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [key, e] : entries_) {
    std::lock_guard elk(e->mu);
    n += e->held;
  }
  return n;
}

int64_t LeasePool::freeUnits(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  std::lock_guard elk(it->second->mu);
  return it->second->free;
}

}  // namespace zanto::ledger
