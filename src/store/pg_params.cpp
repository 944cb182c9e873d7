#include "store/pg_params.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace zanto::store::db {

namespace {

std::string trimmedMessage(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool envSet(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  return v && *v;
}

}  // namespace

Result<PgParams> pgConnectParams(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (!parsed) {
    std::string msg = err ? trimmedMessage(err) : "invalid connection string";
    if (err) PQfreemem(err);
    return fail(std::move(msg), ErrorCode::Invalid);
  }
  std::map<std::string, std::string> given;
  for (PQconninfoOption* o = parsed; o->keyword; ++o)
    if (o->val && *o->val) given[o->keyword] = o->val;
  PQconninfoFree(parsed);

  PgParams p;
  auto add = [&](std::string k, std::string v) {
    p.keywords.push_back(std::move(k));
    p.values.push_back(std::move(v));
  };
  add("dbname", dsn);
  struct Bound {
    const char* keyword;
    const char* env;  // libpq's variable for it, if any
    int value;
  };
  const Bound bounds[] = {
      {"connect_timeout", "PGCONNECT_TIMEOUT", kPgConnectTimeoutSeconds},
      {"keepalives", nullptr, 1},
      {"keepalives_idle", nullptr, kPgKeepaliveIdleSeconds},
      {"keepalives_interval", nullptr, kPgKeepaliveIntervalSeconds},
      {"keepalives_count", nullptr, kPgKeepaliveCount},
      {"tcp_user_timeout", nullptr, kPgTcpUserTimeoutMillis},
  };
  for (const auto& b : bounds)
    if (!given.contains(b.keyword) && !envSet(b.env)) add(b.keyword, std::to_string(b.value));

  // The server reads "options" as command-line switches; ours joins theirs.
  std::string options;
  if (auto it = given.find("options"); it != given.end())
    options = it->second;
  else if (envSet("PGOPTIONS"))
    options = std::getenv("PGOPTIONS");
  if (options.find("statement_timeout") == std::string::npos &&
      options.find("statement-timeout") == std::string::npos) {
    if (!options.empty()) options += ' ';
    options += "-c statement_timeout=" + std::to_string(kPgStatementTimeoutMillis);
    add("options", std::move(options));
  }
  return p;
}

}  // namespace zanto::store::db
