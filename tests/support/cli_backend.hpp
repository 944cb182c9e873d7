#pragma once
// A store for command-line tests: an SQLite file in a temp dir, or a fresh
// PostgreSQL database (dropped afterwards) when ZANTO_TEST_PG_DSN is set.

#include <memory>
#include <string>

#include "store/store.hpp"
#include "support/process.hpp"

namespace zanto::testing {

class CliBackend {
 public:
  // Null when the driver is "postgres" and no server is configured.
  static std::unique_ptr<CliBackend> Make(const std::string& driver, const TempDir& dir,
                                          const std::string& extraYaml = "");
  ~CliBackend();

  Result<std::unique_ptr<store::Store>> open() const;

  std::string driver;
  std::string path;  // sqlite
  std::string dsn;   // postgres
  std::string configPath;

 private:
  std::string dbName_;
  std::string adminDSN_;
};

// Replaces the database name of a PostgreSQL connection string (URI or
// key=value form).
std::string pgDSNWithDatabase(const std::string& dsn, const std::string& db);

}  // namespace zanto::testing
