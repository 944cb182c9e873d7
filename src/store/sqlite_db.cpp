// SQLite driver: one connection behind one mutex. The sqlite3 handle is
// opened in multi-thread mode; the mutex makes every use of it exclusive, so
// sqlite3_errmsg always belongs to the statement that just failed.

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/db.hpp"

namespace zanto::store::db {
namespace {

ErrorCode sqliteErrorCode(int rc) {
  switch (rc) {
    case SQLITE_CONSTRAINT_NOTNULL:
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_DATATYPE:
      return ErrorCode::Invalid;
    default:
      break;
  }
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:  // unique, primary key, foreign key, trigger
      return ErrorCode::Conflict;
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return ErrorCode::Invalid;
    case SQLITE_NOTFOUND:
      return ErrorCode::NotFound;
    // The file or the machine under it failed, or another process holds the
    // lock past the busy timeout: the same statement may pass later.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_PERM:
      return ErrorCode::Unavailable;
    default:
      return ErrorCode::Internal;
  }
}

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Puts a cached statement back into its initial state when a call ends, so
// borrowed parameters are never referenced afterwards.
struct StmtReset {
  sqlite3_stmt* s;
  ~StmtReset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

class SqliteRow final : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt* s) : s_(s) {}
  int columns() const override { return sqlite3_column_count(s_); }
  bool isNull(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t int64(int col) const override { return sqlite3_column_int64(s_, col); }
  double real(int col) const override { return sqlite3_column_double(s_, col); }
  std::string_view text(int col) const override {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
  }
  std::string bytes(int col) const override {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
  }

 private:
  sqlite3_stmt* s_;
};

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(DbPtr db) : db_(std::move(db)) {}

  Status execScript(const std::string& sql) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return ok();
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(std::move(msg), sqliteErrorCode(rc));
  }

  Result<int64_t> exec(const std::string& sql, Args args) override {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StmtReset reset{*stmt};
    if (auto st = bind(*stmt, args); !st) return std::unexpected(st.error());
    for (;;) {
      int rc = sqlite3_step(*stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failed(rc);
    }
    return static_cast<int64_t>(sqlite3_changes64(db_.get()));
  }

  Status query(const std::string& sql, Args args, RowFn fn) override {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StmtReset reset{*stmt};
    if (auto st = bind(*stmt, args); !st) return st;
    SqliteRow row(*stmt);
    for (;;) {
      int rc = sqlite3_step(*stmt);
      if (rc == SQLITE_DONE) return ok();
      if (rc != SQLITE_ROW) return failed(rc);
      fn(row);
    }
  }

  // The only connection is never replaced.
  bool broken() const override { return false; }
  void discard() noexcept override {}

 private:
  std::string errmsg() const { return sqlite3_errmsg(db_.get()); }
  std::unexpected<Error> failed(int rc) const { return fail(errmsg(), sqliteErrorCode(rc)); }

  Result<sqlite3_stmt*> prepare(const std::string& sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return failed(rc);
    if (!stmt) return fail("empty statement");
    auto* p = stmt.get();
    stmts_.emplace(sql, std::move(stmt));
    return p;
  }

  Status bind(sqlite3_stmt* s, Args args) {
    int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(args.size()))
      return fail("sql: expected " + std::to_string(want) + " arguments, got " +
                  std::to_string(args.size()));
    for (int i = 0; i < want; ++i) {
      const Value& v = args[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      switch (v.type) {
        case Value::Type::Null:
          rc = sqlite3_bind_null(s, i + 1);
          break;
        case Value::Type::Int:
          rc = sqlite3_bind_int64(s, i + 1, v.i);
          break;
        case Value::Type::Real:
          rc = sqlite3_bind_double(s, i + 1, v.d);
          break;
        case Value::Type::Text:
          // A null pointer would bind NULL; empty text must stay text.
          rc = sqlite3_bind_text64(s, i + 1, v.s.data() ? v.s.data() : "", v.s.size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Value::Type::Bytes:
          rc = v.s.empty() ? sqlite3_bind_zeroblob(s, i + 1, 0)
                           : sqlite3_bind_blob64(s, i + 1, v.s.data(), v.s.size(), SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return failed(rc);
    }
    return ok();
  }

  // Statements are finalized before the handle is closed (members are
  // destroyed in reverse order).
  DbPtr db_;
  std::unordered_map<std::string, StmtPtr> stmts_;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::unique_ptr<SqliteConn> conn) : conn_(std::move(conn)) {}
  ~SqliteDatabase() override { close(); }

  Result<Lease> acquire() override {
    mu_.lock();
    if (!conn_) {
      mu_.unlock();
      return fail("sql: database is closed", ErrorCode::Unavailable);
    }
    return Lease(this, conn_.get());
  }

  void close() noexcept override {
    std::lock_guard lk(mu_);
    conn_.reset();
  }

  std::string_view dialect() const override { return "sqlite"; }

 protected:
  void release(Conn*) noexcept override { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::unique_ptr<SqliteConn> conn_;
};

}  // namespace

constexpr int kBusyTimeoutMs = 10000;

Result<std::unique_ptr<Database>> openSQLite(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK)
    return fail(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc), sqliteErrorCode(rc));
  // Result codes carry their detail (which constraint, which I/O step), so
  // a failure maps to its code without reading the text.
  sqlite3_extended_result_codes(db.get(), 1);
  // Another process on the same file (an admin command while the server
  // runs) holds its lock only briefly: wait for it instead of failing the
  // statement, which would drop usage records or fail the command.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // Write-ahead logging: a commit appends to the log instead of rewriting the
  // database file, and readers in other processes do not block the writer.
  // NORMAL syncs at checkpoints only: a committed write survives a crash of
  // the process, and a power loss can take the last commits back. FULL (one
  // sync per accounting batch) held the single store thread long enough to
  // cost 30-70 % of the throughput of cache misses (bench/README.md), so it
  // is not worth it here. Errors (an in-memory database, a file that is not
  // a database) are left to the opening steps that follow.
  sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db.get(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return std::make_unique<SqliteDatabase>(std::make_unique<SqliteConn>(std::move(db)));
}

}  // namespace zanto::store::db
