#include "store/db.hpp"

namespace zanto::store::db {

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

void Lease::reset() noexcept {
  if (owner_ && conn_) owner_->release(conn_);
  owner_ = nullptr;
  conn_ = nullptr;
}

Tx::~Tx() {
  if (!lease_ || done_) return;
  try {
    // A connection that cannot roll back is not trusted with another caller.
    if (!rollback()) lease_->discard();
  } catch (...) {
    lease_->discard();
  }
}

Status Tx::commit() {
  if (done_) return fail("transaction already finished");
  done_ = true;
  auto st = lease_->execScript("COMMIT");
  // A failed COMMIT can leave the transaction open (SQLite: a busy database);
  // the connection must not go back to the pool in that state.
  if (!st) (void)lease_->execScript("ROLLBACK");
  return st;
}

Status Tx::rollback() {
  if (done_) return ok();
  done_ = true;
  return lease_->execScript("ROLLBACK");
}

namespace {

// The connection pinned by Database::pinned on this thread, and its owner.
thread_local const Database* pinnedOwner = nullptr;
thread_local Conn* pinnedConn = nullptr;

}  // namespace

void Database::pinned(bool readSnapshot, const std::function<void()>& fn) {
  if (pinnedOwner == this) {  // already pinned further up this thread
    fn();
    return;
  }
  auto lease = acquire();
  if (!lease) {  // every statement inside reports the failure itself
    fn();
    return;
  }
  bool inTx = readSnapshot && (*lease)->execScript("BEGIN").has_value();
  pinnedOwner = this;
  pinnedConn = &**lease;
  struct Unpin {
    Lease& lease;
    bool inTx;
    ~Unpin() {
      pinnedOwner = nullptr;
      pinnedConn = nullptr;
      if (inTx && !lease->execScript("COMMIT")) {
        if (!lease->execScript("ROLLBACK")) lease->discard();
      }
    }
  } unpin{*lease, inTx};
  fn();
}

Result<Tx> Database::begin() {
  if (pinnedOwner == this) return fail("sql: a transaction cannot begin inside pinned reads");
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  if (auto st = (*lease)->execScript("BEGIN"); !st) return std::unexpected(st.error());
  return Tx(std::move(*lease));
}

Result<int64_t> Database::exec(const std::string& sql, Args args) {
  if (pinnedOwner == this) return pinnedConn->exec(sql, args);
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->exec(sql, args);
}

Status Database::query(const std::string& sql, Args args, RowFn fn) {
  if (pinnedOwner == this) return pinnedConn->query(sql, args, fn);
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->query(sql, args, fn);
}

}  // namespace zanto::store::db
