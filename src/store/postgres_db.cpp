// PostgreSQL driver over libpq: a pool of connections, statements prepared
// once per connection, text parameters sent as binary (no copies, no NUL
// terminator needed), integers as text so the server may read them as any
// integer type, bytea sent as raw bytes.

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"
#include "store/pg_params.hpp"

namespace zanto::store::db {
namespace {

constexpr int kMaxOpen = 10;
constexpr size_t kMaxIdle = 5;
constexpr Oid kByteaOid = 17;

struct PgFinish {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, PgFinish>;
using ResultPtr = std::unique_ptr<PGresult, PgClear>;

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
  return out;
}

// "SEVERITY: primary message (SQLSTATE code)", or libpq's own text when the
// server sent no error (a lost connection).
std::string errorText(PGconn* conn, const PGresult* r) {
  if (r) {
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!sev) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (msg) {
      std::string out;
      if (sev) out.append(sev).append(": ");
      out.append(msg);
      if (code) out.append(" (SQLSTATE ").append(code).append(")");
      return out;
    }
    std::string m = trimmed(PQresultErrorMessage(r));
    if (!m.empty()) return m;
  }
  std::string m = trimmed(PQerrorMessage(conn));
  return m.empty() ? "postgres: unknown error" : m;
}

// The code of a server error, from its SQLSTATE class.
ErrorCode sqlstateCode(std::string_view state) {
  if (state.size() != 5) return ErrorCode::Internal;
  std::string_view cls = state.substr(0, 2);
  if (state == "23502" || state == "23514") return ErrorCode::Invalid;  // not null, check
  if (cls == "23") return ErrorCode::Conflict;                // unique, foreign key, exclusion
  if (cls == "22" || cls == "21") return ErrorCode::Invalid;  // data, cardinality
  if (state == "02000") return ErrorCode::NotFound;
  // Connection, transaction rollback (deadlock, serialization), invalid
  // transaction state (a read-only standby), resources, a lock not
  // available, operator intervention (shutdown, cancelled statement),
  // system and internal errors: the server may do better later.
  for (std::string_view c : {"08", "40", "25", "53", "55", "57", "58", "XX"})
    if (cls == c) return ErrorCode::Unavailable;
  return ErrorCode::Internal;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class PgRow final : public Row {
 public:
  PgRow(const PGresult* r, int row) : r_(r), row_(row) {}
  int columns() const override { return PQnfields(r_); }
  bool isNull(int col) const override { return PQgetisnull(r_, row_, col) == 1; }
  int64_t int64(int col) const override {
    std::string_view t = text(col);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size()) return v;
    // numeric results (SUM over bigint) may carry a fraction.
    return static_cast<int64_t>(real(col));
  }
  double real(int col) const override {
    if (isNull(col)) return 0;
    return std::strtod(PQgetvalue(r_, row_, col), nullptr);
  }
  std::string_view text(int col) const override {
    return {PQgetvalue(r_, row_, col), static_cast<size_t>(PQgetlength(r_, row_, col))};
  }
  std::string bytes(int col) const override {
    std::string_view t = text(col);
    if (PQftype(r_, col) != kByteaOid) return std::string(t);
    if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
      std::string out;
      out.reserve((t.size() - 2) / 2);
      for (size_t i = 2; i + 1 < t.size(); i += 2)
        out.push_back(static_cast<char>(hexVal(t[i]) << 4 | hexVal(t[i + 1])));
      return out;
    }
    // The older escape output form.
    size_t n = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row_, col)), &n);
    if (!raw) return {};
    std::string out(reinterpret_cast<char*>(raw), n);
    PQfreemem(raw);
    return out;
  }

 private:
  const PGresult* r_;
  int row_;
};

// Parameter arrays for one call; small calls use the inline buffers.
class Params {
 public:
  explicit Params(Args args) : n_(static_cast<int>(args.size())) {
    if (args.size() > kInline) {
      heapValues_.resize(args.size());
      heapLengths_.resize(args.size());
      heapFormats_.resize(args.size());
      heapNums_.resize(args.size());
    }
    const char** values = args.size() > kInline ? heapValues_.data() : values_.data();
    int* lengths = args.size() > kInline ? heapLengths_.data() : lengths_.data();
    int* formats = args.size() > kInline ? heapFormats_.data() : formats_.data();
    Num* nums = args.size() > kInline ? heapNums_.data() : nums_.data();
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      lengths[i] = 0;
      formats[i] = 0;
      switch (v.type) {
        case Value::Type::Null:
          values[i] = nullptr;
          break;
        case Value::Type::Int: {
          auto r = std::to_chars(nums[i].data(), nums[i].data() + nums[i].size() - 1, v.i);
          *r.ptr = '\0';
          values[i] = nums[i].data();
          break;
        }
        case Value::Type::Real: {
          auto r = std::to_chars(nums[i].data(), nums[i].data() + nums[i].size() - 1, v.d);
          *r.ptr = '\0';
          values[i] = nums[i].data();
          break;
        }
        case Value::Type::Text:
        case Value::Type::Bytes:
          // Binary form: text's binary form is its bytes, bytea's is raw.
          values[i] = v.s.data() ? v.s.data() : "";
          lengths[i] = static_cast<int>(v.s.size());
          formats[i] = 1;
          break;
      }
    }
    values_ptr_ = values;
    lengths_ptr_ = lengths;
    formats_ptr_ = formats;
  }
  int count() const { return n_; }
  const char* const* values() const { return values_ptr_; }
  const int* lengths() const { return lengths_ptr_; }
  const int* formats() const { return formats_ptr_; }

 private:
  static constexpr size_t kInline = 24;
  using Num = std::array<char, 40>;
  int n_;
  std::array<const char*, kInline> values_{};
  std::array<int, kInline> lengths_{};
  std::array<int, kInline> formats_{};
  std::array<Num, kInline> nums_{};
  std::vector<const char*> heapValues_;
  std::vector<int> heapLengths_;
  std::vector<int> heapFormats_;
  std::vector<Num> heapNums_;
  const char** values_ptr_ = nullptr;
  int* lengths_ptr_ = nullptr;
  int* formats_ptr_ = nullptr;
};

class PgConn final : public Conn {
 public:
  explicit PgConn(ConnPtr c) : conn_(std::move(c)) {
    // Notices ("relation already exists, skipping") must not reach stderr;
    // a FATAL one means the server is dropping this connection.
    PQsetNoticeReceiver(conn_.get(), &PgConn::onNotice, this);
  }

  static Result<std::unique_ptr<PgConn>> connect(const PgParams& params) {
    std::vector<const char*> keys, values;
    for (std::size_t i = 0; i < params.keywords.size(); ++i) {
      keys.push_back(params.keywords[i].c_str());
      values.push_back(params.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr c(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!c) return fail("postgres: out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) return fail(trimmed(PQerrorMessage(c.get())));
    auto conn = std::make_unique<PgConn>(std::move(c));
    if (PQsetClientEncoding(conn->conn_.get(), "UTF8") != 0)
      return fail(trimmed(PQerrorMessage(conn->conn_.get())));
    return conn;
  }

  Status execScript(const std::string& sql) override {
    ResultPtr r(PQexec(conn_.get(), sql.c_str()));
    auto s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY) return ok();
    return failed(r.get());
  }

  Result<int64_t> exec(const std::string& sql, Args args) override {
    auto r = run(sql, args);
    if (!r) return std::unexpected(r.error());
    const char* n = PQcmdTuples(r->get());
    int64_t changed = 0;
    if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), changed);
    return changed;
  }

  Status query(const std::string& sql, Args args, RowFn fn) override {
    auto r = run(sql, args);
    if (!r) return std::unexpected(r.error());
    int rows = PQntuples(r->get());
    for (int i = 0; i < rows; ++i) fn(PgRow(r->get(), i));
    return ok();
  }

  bool broken() const override { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }
  void discard() noexcept override { broken_ = true; }

  // Reads whatever the server sent while the connection sat idle. A server
  // that is closing it (restart, terminated backend) says so with a FATAL
  // message, which reaches the notice receiver, and then ends the stream.
  bool alive() {
    for (int i = 0; i < 4 && !broken(); ++i) {
      pollfd p{PQsocket(conn_.get()), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      if (PQconsumeInput(conn_.get()) == 0) return false;
      // Parses what was read; notifications are not used.
      while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
    }
    return !broken();
  }

  // Leaves the connection outside any transaction before it is pooled.
  void settle() noexcept {
    if (broken()) return;
    auto ts = PQtransactionStatus(conn_.get());
    if (ts == PQTRANS_IDLE) return;
    if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) {
      if (execScript("ROLLBACK") && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
    }
    broken_ = true;
  }

 private:
  static void onNotice(void* self, const PGresult* r) {
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev && (std::string_view(sev) == "FATAL" || std::string_view(sev) == "PANIC"))
      static_cast<PgConn*>(self)->broken_ = true;
  }

  Status failed(const PGresult* r) {
    std::string msg = errorText(conn_.get(), r);
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    ErrorCode code = state ? sqlstateCode(state) : ErrorCode::Internal;
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      broken_ = true;
      // libpq's own errors carry no SQLSTATE: the connection is gone.
      code = ErrorCode::Unavailable;
    }
    return fail(std::move(msg), code);
  }

  Result<ResultPtr> run(const std::string& sql, Args args) {
    auto name = prepare(sql);
    if (!name) return std::unexpected(name.error());
    Params p(args);
    ResultPtr r(PQexecPrepared(conn_.get(), (*name)->c_str(), p.count(), p.values(), p.lengths(),
                               p.formats(), 0));
    auto s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
    return std::unexpected(failed(r.get()).error());
  }

  Result<const std::string*> prepare(const std::string& sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return &it->second;
    std::string name = "zs" + std::to_string(++seq_);
    ResultPtr r(PQprepare(conn_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return std::unexpected(failed(r.get()).error());
    auto [it, _] = stmts_.emplace(sql, std::move(name));
    return &it->second;
  }

  ConnPtr conn_;
  std::unordered_map<std::string, std::string> stmts_;
  uint64_t seq_ = 0;
  bool broken_ = false;
};

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(PgParams params) : params_(std::move(params)) {}
  ~PgDatabase() override { close(); }

  Result<Lease> acquire() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return fail("sql: database is closed", ErrorCode::Unavailable);
      if (!idle_.empty()) {
        std::unique_ptr<PgConn> c = std::move(idle_.back());
        idle_.pop_back();
        if (c->alive()) return Lease(this, c.release());
        --open_;
        lk.unlock();
        c.reset();
        lk.lock();
        continue;
      }
      if (open_ < kMaxOpen) {
        ++open_;
        lk.unlock();
        auto c = PgConn::connect(params_);
        if (!c) {
          lk.lock();
          --open_;
          cv_.notify_one();
          // A connection that cannot be made is an outage, whatever the
          // reason (refused, unknown database, rejected login): nothing is
          // wrong with the statement that needed it.
          return fail(std::move(c.error().message), ErrorCode::Unavailable);
        }
        return Lease(this, c->release());
      }
      cv_.wait(lk);
    }
  }

  void close() noexcept override {
    std::vector<std::unique_ptr<PgConn>> idle;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
  }

  std::string_view dialect() const override { return "postgres"; }

 protected:
  void release(Conn* raw) noexcept override {
    std::unique_ptr<PgConn> c(static_cast<PgConn*>(raw));
    c->settle();
    {
      std::lock_guard lk(mu_);
      if (!closed_ && !c->broken() && idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(c));
      } else {
        --open_;
      }
    }
    cv_.notify_one();
    // A connection that was not pooled closes here, outside the lock.
  }

 private:
  const PgParams params_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Database>> openPostgres(const std::string& dsn) {
  auto params = pgConnectParams(dsn);
  if (!params) return std::unexpected(params.error());
  return std::make_unique<PgDatabase>(std::move(*params));
}

}  // namespace zanto::store::db
