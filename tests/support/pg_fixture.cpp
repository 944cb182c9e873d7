#include "support/pg_fixture.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zanto::testing {
namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};

// keyword='value' with the value's quotes and backslashes escaped.
std::string conninfoValue(const char* v) {
  std::string out = "'";
  for (const char* p = v; *p; ++p) {
    if (*p == '\'' || *p == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  out.push_back('\'');
  return out;
}

void run(const std::string& dsn, const std::string& sql) {
  std::unique_ptr<PGconn, ConnCloser> c(PQconnectdb(dsn.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("connecting to test server: ") + PQerrorMessage(c.get()));
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, ResultClear> r(PQexec(c.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
}

}  // namespace

std::string pgTestDSN() {
  const char* v = std::getenv("ZANTO_TEST_PG_DSN");
  return v ? v : "";
}

std::string dsnWithDatabase(const std::string& base, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(base.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid DSN";
    PQfreemem(err);
    throw std::runtime_error("parsing ZANTO_TEST_PG_DSN: " + msg);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string(o->keyword) == "dbname" || !o->val) continue;
    out.append(o->keyword).append("=").append(conninfoValue(o->val)).append(" ");
  }
  PQconninfoFree(opts);
  out.append("dbname=").append(conninfoValue(dbname.c_str()));
  return out;
}

PgTestDatabase::PgTestDatabase() {
  static std::atomic<int> seq{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000;
  name_ = "zanto_test_" + std::to_string(::getpid()) + "_" + std::to_string(++seq) + "_" +
          std::to_string(stamp);
  run(pgTestDSN(), "CREATE DATABASE \"" + name_ + "\"");
  dsn_ = dsnWithDatabase(pgTestDSN(), name_);
}

PgTestDatabase::~PgTestDatabase() {
  try {
    run(pgTestDSN(), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  } catch (...) {
    // The server's temp dir goes away with it; nothing else to do.
  }
}

}  // namespace zanto::testing
