#pragma once
// The connection parameters the PostgreSQL driver connects with: the
// operator's connection string, plus bounds so that a database host that
// never answers cannot hold start-up, a request or shutdown for ever.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zanto::store::db {

// Added only where neither the connection string nor libpq's environment
// (PGCONNECT_TIMEOUT, PGOPTIONS) sets the parameter already.
inline constexpr int kPgConnectTimeoutSeconds = 10;
inline constexpr int kPgKeepaliveIdleSeconds = 30;
inline constexpr int kPgKeepaliveIntervalSeconds = 10;
inline constexpr int kPgKeepaliveCount = 3;
// Data sent and not acknowledged for this long ends the connection, which
// keep-alive probes alone do not notice while a query is out.
inline constexpr int kPgTcpUserTimeoutMillis = 60000;
// Joined to the operator's "options" unless they set statement_timeout there.
inline constexpr int kPgStatementTimeoutMillis = 60000;

// Keywords and values for PQconnectdbParams with expand_dbname set: the
// connection string first (as "dbname", expanded by libpq), then the bounds
// it lacks. Fails with libpq's message when the string does not parse.
struct PgParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
};
Result<PgParams> pgConnectParams(const std::string& dsn);

}  // namespace zanto::store::db
