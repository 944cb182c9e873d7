#pragma once
// A small SQL driver layer over the sqlite3 C API and libpq.
//
// Ownership and threading: a Database owns its connections. A caller borrows
// one with acquire() and keeps the Lease on its own thread until it is done;
// the connection behind a Lease is never used by two threads at once. SQLite
// has exactly one connection, so a Lease there is the lock on the whole
// database; PostgreSQL keeps a pool (10 open at most, 5 of them idle) and a
// caller waits while all 10 are lent out.
//
// Statements are prepared once per connection and cached by their text, so a
// caller passes the same text (already in the dialect's placeholder form) for
// the same statement. Parameters are borrowed views, valid for the call only.
// Row data handed to a callback is valid only inside that callback.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace zanto::store::db {

// A statement parameter. Text and bytes borrow the caller's memory.
struct Value {
  enum class Type : uint8_t { Null, Int, Real, Text, Bytes };

  Type type = Type::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;

  constexpr Value() = default;
  constexpr Value(std::nullptr_t) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) constexpr Value(I v)
      : type(Type::Int), i(static_cast<int64_t>(v)) {}
  constexpr Value(bool v) : type(Type::Int), i(v ? 1 : 0) {}
  constexpr Value(double v) : type(Type::Real), d(v) {}
  constexpr Value(std::string_view v) : type(Type::Text), s(v) {}
  Value(const std::string& v) : type(Type::Text), s(v) {}
  constexpr Value(const char* v) : type(Type::Text), s(v) {}

  static constexpr Value bytes(std::string_view v) {
    Value x;
    x.type = Type::Bytes;
    x.s = v;
    return x;
  }
};

using Args = std::span<const Value>;

// One result row, valid during the row callback.
class Row {
 public:
  virtual ~Row() = default;
  virtual int columns() const = 0;
  virtual bool isNull(int col) const = 0;
  virtual int64_t int64(int col) const = 0;
  virtual double real(int col) const = 0;
  // Borrowed until the callback returns.
  virtual std::string_view text(int col) const = 0;
  // Binary columns, decoded.
  virtual std::string bytes(int col) const = 0;

  std::string str(int col) const { return std::string(text(col)); }
  // Flags: only the stored value 1 is true.
  bool flag(int col) const { return !isNull(col) && int64(col) == 1; }
};

// A non-owning callable reference, cheaper than std::function for the per-row
// callback (no allocation, no copy of the lambda).
class RowFn {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RowFn>)
      RowFn(F&& f)  // NOLINT: implicit on purpose
      : obj_(static_cast<void*>(std::addressof(f))),
        call_([](void* o, const Row& r) { (*static_cast<std::remove_reference_t<F>*>(o))(r); }) {}
  void operator()(const Row& r) const { call_(obj_, r); }

 private:
  void* obj_;
  void (*call_)(void*, const Row&);
};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a script of several statements without parameters and without
  // preparing it (schema texts, transaction control).
  virtual Status execScript(const std::string& sql) = 0;
  // Runs one prepared statement and returns the number of rows it changed.
  virtual Result<int64_t> exec(const std::string& sql, Args args) = 0;
  // Runs one prepared statement and calls fn for every row, in order. The
  // statement is finished before this returns, so the connection is free for
  // the next statement afterwards.
  virtual Status query(const std::string& sql, Args args, RowFn fn) = 0;

  // True once the connection is known to be unusable; it is then closed when
  // returned instead of going back to the pool.
  virtual bool broken() const = 0;
  // Marks the connection unusable, so it is closed when returned (and with it
  // whatever session state it holds).
  virtual void discard() noexcept = 0;

  Result<int64_t> exec(const std::string& sql, std::initializer_list<Value> args) {
    return exec(sql, Args(args.begin(), args.size()));
  }
  Status query(const std::string& sql, std::initializer_list<Value> args, RowFn fn) {
    return query(sql, Args(args.begin(), args.size()), fn);
  }
};

class Database;

// A borrowed connection; returning it happens in the destructor.
class Lease {
 public:
  Lease() = default;
  Lease(Database* owner, Conn* conn) : owner_(owner), conn_(conn) {}
  Lease(Lease&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), conn_(std::exchange(o.conn_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reset(); }

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void reset() noexcept;

 private:
  Database* owner_ = nullptr;
  Conn* conn_ = nullptr;
};

// A transaction on one borrowed connection. It rolls back unless committed;
// the destructor never throws.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Conn& conn() const { return *lease_; }
  Status commit();
  Status rollback();

 private:
  friend class Database;
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = false;
};

class Database {
 public:
  virtual ~Database() = default;
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrows a connection, waiting for one when the pool is exhausted.
  virtual Result<Lease> acquire() = 0;
  // Closes idle connections now and lent ones when they come back; later
  // acquire() calls fail.
  virtual void close() noexcept = 0;
  // "sqlite" or "postgres".
  virtual std::string_view dialect() const = 0;

  Result<Tx> begin();

  // Runs fn with one connection held: every statement this thread issues
  // through this Database meanwhile runs on it. With readSnapshot the
  // statements also share one read transaction (one lock, one snapshot).
  // fn must not begin a transaction of its own.
  void pinned(bool readSnapshot, const std::function<void()>& fn);

  // One statement on a connection borrowed for just that statement (or the
  // pinned one).
  Result<int64_t> exec(const std::string& sql, Args args);
  Status query(const std::string& sql, Args args, RowFn fn);
  Result<int64_t> exec(const std::string& sql, std::initializer_list<Value> args) {
    return exec(sql, Args(args.begin(), args.size()));
  }
  Status query(const std::string& sql, std::initializer_list<Value> args, RowFn fn) {
    return query(sql, Args(args.begin(), args.size()), fn);
  }

 protected:
  friend class Lease;
  virtual void release(Conn* conn) noexcept = 0;
};

// Opens an SQLite database file (or URI) with exactly one connection. Nothing
// is read from the file yet; the first statement does that.
Result<std::unique_ptr<Database>> openSQLite(const std::string& path);

// Checks the connection string and prepares a pool for it; no connection is
// made yet (acquire() connects).
Result<std::unique_ptr<Database>> openPostgres(const std::string& dsn);

}  // namespace zanto::store::db
