/*
 * Sets up the store a command-line test runs against: a SQLite file under the temp dir, or a
 * PostgreSQL database created under a fresh name through the admin connection string in the
 * environment. It then writes a config.yaml that points at that store. The destructor drops the
 * created database. open() hands driver, path and dsn to store::Open, where whichever of path and
 * dsn the driver does not use stays empty.
 */
#include "support/cli_backend.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace zanto::testing {
namespace {

// Opens a new connection for each statement, so nothing stays connected to a database that is
// later dropped.
void pgExec(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connecting to test postgres: " + msg);
  }
  PGresult* r = PQexec(c, sql.c_str());
  bool okay = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!okay) throw std::runtime_error(sql + ": " + msg);
}

}  // namespace

std::string pgDSNWithDatabase(const std::string& dsn, const std::string& db) {
  if (dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0) {
    auto scheme = dsn.find("://") + 3;
    auto slash = dsn.find('/', scheme);
    auto query = dsn.find('?', scheme);
    std::string hostPart = dsn.substr(scheme, std::min(slash, query) - scheme);
    std::string rest = query == std::string::npos ? "" : dsn.substr(query);
    return dsn.substr(0, scheme) + hostPart + "/" + db + rest;
  }
  // For the key=value form the name is appended as another dbname setting.
  return dsn + " dbname=" + db;
}

std::unique_ptr<CliBackend> CliBackend::Make(const std::string& driver, const TempDir& dir,
                                             const std::string& extraYaml) {
  auto b = std::make_unique<CliBackend>();
  b->driver = driver;
  std::string storeYaml;
  if (driver == "sqlite") {
    b->path = dir.file("data/gw.db");
    storeYaml = "store:\n  driver: sqlite\n  path: " + b->path + "\n";
  } else {
    const char* base = std::getenv("ZANTO_TEST_PG_DSN");
    // Any driver other than "sqlite" takes this branch, so any such driver gives null when the
    // variable is unset or empty.
    if (!base || !*base) return nullptr;
    static std::atomic<int> counter{0};
    std::random_device rd;
    // Process id, per-process counter and a random suffix keep names apart across parallel test
    // processes and repeated calls.
    b->dbName_ = "zt_cli_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                 std::to_string(rd() % 100000);
    b->adminDSN_ = base;
    pgExec(b->adminDSN_, "CREATE DATABASE " + b->dbName_);
    b->dsn = pgDSNWithDatabase(base, b->dbName_);
    storeYaml = "store:\n  driver: postgres\n  dsn: \"" + b->dsn + "\"\n";
  }
  // extraYaml is appended verbatim after the store section.
  b->configPath = dir.write("config.yaml", "server:\n  port: 8088\n" + storeYaml + extraYaml);
  return b;
}

CliBackend::~CliBackend() {
  if (dbName_.empty()) return;
  try {
    // WITH (FORCE) ends other sessions on the database so the drop does not fail while one is
    // still open.
    pgExec(adminDSN_, "DROP DATABASE IF EXISTS " + dbName_ + " WITH (FORCE)");
  } catch (...) {
    // A leftover database in a throw-away server is harmless.
  }
}

Result<std::unique_ptr<store::Store>> CliBackend::open() const {
  return store::Open(driver, path, dsn);
}

}  // namespace zanto::testing
