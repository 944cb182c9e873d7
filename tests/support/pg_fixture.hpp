#pragma once
// A fresh PostgreSQL database per test on the server named by
// ZANTO_TEST_PG_DSN (scripts/with-postgres starts one).

#include <string>

namespace zanto::testing {

// The test server's DSN, or "" when ZANTO_TEST_PG_DSN is not set.
std::string pgTestDSN();

// `base` with its database replaced by `dbname`, in keyword=value form.
std::string dsnWithDatabase(const std::string& base, const std::string& dbname);

// Creates a uniquely named database on the test server and drops it (closing
// whatever connections remain) when destroyed.
class PgTestDatabase {
 public:
  // Throws std::runtime_error when the server cannot create it.
  PgTestDatabase();
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dsn() const { return dsn_; }

 private:
  std::string name_;
  std::string dsn_;
};

}  // namespace zanto::testing
