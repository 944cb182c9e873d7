#include "config/config.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "common/defaults.hpp"
#include "common/strings.hpp"

namespace zanto::config {
namespace {

// ---- decoding YAML nodes into the record --------------------------------------

// The tag a plain scalar resolves to, for error texts ("!!int", "!!str", …).
std::string resolvedTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      break;
  }
  if (n.Tag() == "!") return "!!str";
  const std::string& v = n.Scalar();
  long long i;
  if (parseInt64(v, 0, i, nullptr)) return "!!int";
  char* end = nullptr;
  errno = 0;
  std::strtod(v.c_str(), &end);
  if (!v.empty() && end && *end == '\0' && v.find_first_of("xXpP") == std::string::npos &&
      toLowerASCII(v).find("inf") == std::string::npos &&
      toLowerASCII(v).find("nan") == std::string::npos)
    return "!!float";
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE")
    return "!!bool";
  return "!!str";
}

struct Decoder {
  std::vector<std::string> errors;

  void typeError(const YAML::Node& n, const char* into) {
    std::string tag = resolvedTag(n);
    std::string e = "line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + tag;
    if (n.IsScalar()) e += " `" + n.Scalar() + "`";
    e += " into ";
    e += into;
    errors.push_back(std::move(e));
  }

  void str(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      out = n.Scalar();
    } else {
      typeError(n, "string");
    }
  }

  void integer(const YAML::Node& n, long long& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    if (n.IsScalar() && n.Tag() != "!") {
      std::string v = n.Scalar();
      long long i;
      if (parseInt64(v, 0, i, nullptr)) {
        out = i;
        return;
      }
      if (resolvedTag(n) == "!!float") {
        double d = std::strtod(v.c_str(), nullptr);
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
          out = static_cast<long long>(d);
          return;
        }
      }
    }
    typeError(n, "int");
  }

  void boolean(const YAML::Node& n, bool& out) {
    if (n.IsNull()) {
      out = false;
      return;
    }
    if (n.IsScalar() && n.Tag() != "!") {
      std::string v = toLowerASCII(n.Scalar());
      if (v == "true" || v == "yes" || v == "on" || v == "y") {
        out = true;
        return;
      }
      if (v == "false" || v == "no" || v == "off" || v == "n") {
        out = false;
        return;
      }
    }
    typeError(n, "bool");
  }

  // Durations are read as text first; a text that does not parse is fatal.
  Status duration(const YAML::Node& n, Duration& out) {
    if (n.IsNull()) {
      out = Duration{0};
      return ok();
    }
    if (!n.IsScalar()) {
      typeError(n, "string");
      return ok();
    }
    auto d = ParseDuration(n.Scalar());
    if (!d) return wrap("invalid duration " + quote(n.Scalar()), d.error());
    out = *d;
    return ok();
  }

  // A list of texts; a single text counts as a list of one.
  void strings(const YAML::Node& n, std::vector<std::string>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (n.IsScalar()) {
      out.push_back(n.Scalar());
      return;
    }
    if (!n.IsSequence()) {
      typeError(n, "[]string");
      return;
    }
    for (const auto& item : n) {
      if (item.IsScalar()) {
        out.push_back(item.Scalar());
      } else if (!item.IsNull()) {
        typeError(item, "string");
      }
    }
  }

  using FieldFn = std::function<Status(const std::string&, const YAML::Node&)>;

  // Walks a mapping in document order, handing each known key to `field`.
  // Keys given twice are refused (the whole mapping is then skipped, the
  // errors listed); "<<" merges other mappings, whose keys yield to those
  // written in place and, in a list of mappings, to the earlier ones.
  Status mapping(const YAML::Node& n, const char* into, const FieldFn& field) {
    if (n.IsNull()) return ok();
    if (!n.IsMap()) {
      typeError(n, into);
      return ok();
    }
    std::set<std::string> taken;
    std::vector<YAML::Node> merged{n};
    return mappingKeys(n, field, taken, merged);
  }

 private:
  static bool isMergeKey(const YAML::Node& k) {
    return k.IsScalar() && k.Scalar() == "<<" &&
           (k.Tag() == "?" || k.Tag() == "tag:yaml.org,2002:merge");
  }

  bool uniqueKeys(const YAML::Node& n) {
    size_t before = errors.size();
    std::vector<YAML::Node> keys;
    for (const auto& kv : n) keys.push_back(kv.first);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].IsScalar()) continue;
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (!keys[j].IsScalar() || keys[j].Scalar() != keys[i].Scalar()) continue;
        errors.push_back("line " + std::to_string(keys[j].Mark().line + 1) + ": mapping key " +
                         quote(keys[i].Scalar()) + " already defined at line " +
                         std::to_string(keys[i].Mark().line + 1));
      }
    }
    return errors.size() == before;
  }

  // `taken` holds the keys already decoded for the record; `merged` the
  // mappings already walked, so an anchor merged twice (or into itself) is
  // walked once.
  Status mappingKeys(const YAML::Node& n, const FieldFn& field, std::set<std::string>& taken,
                     std::vector<YAML::Node>& merged) {
    if (!uniqueKeys(n)) return ok();
    // A copy, not an assignment: assigning a yaml-cpp node rebinds its value.
    std::optional<YAML::Node> mergeNode;
    for (const auto& kv : n) {
      if (isMergeKey(kv.first)) {
        mergeNode.emplace(kv.second);
        continue;
      }
      if (!kv.first.IsScalar()) continue;
      if (!taken.insert(kv.first.Scalar()).second) continue;
      if (auto st = field(kv.first.Scalar(), kv.second); !st) return st;
    }
    if (!mergeNode) return ok();
    const YAML::Node& merge = *mergeNode;
    std::vector<YAML::Node> sources;
    if (merge.IsMap()) {
      sources.push_back(merge);
    } else if (merge.IsSequence()) {
      for (const auto& m : merge) {
        if (!m.IsMap()) return fail(kWantMap);
        sources.push_back(m);
      }
    } else {
      return fail(kWantMap);
    }
    for (const auto& m : sources) {
      bool seen = false;
      for (const auto& x : merged) seen = seen || x.is(m);
      if (seen) continue;
      merged.push_back(m);
      if (auto st = mappingKeys(m, field, taken, merged); !st) return st;
    }
    return ok();
  }

  static constexpr const char* kWantMap =
      "yaml: map merge requires map or sequence of maps as the value";
};

Status decodeConfig(const YAML::Node& root, Config& c) {
  Decoder d;
  auto st =
      d.mapping(root, "config.Config", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "server") {
          return d.mapping(v, "config.ServerConfig",
                           [&](const std::string& k2, const YAML::Node& v2) {
                             if (k2 == "port")
                               d.integer(v2, c.Server.Port);
                             else if (k2 == "public_base_url")
                               d.str(v2, c.Server.PublicBaseURL);
                             else if (k2 == "host")
                               d.str(v2, c.Server.Host);
                             return ok();
                           });
        }
        if (k == "store") {
          return d.mapping(v, "config.StoreConfig",
                           [&](const std::string& k2, const YAML::Node& v2) {
                             if (k2 == "driver")
                               d.str(v2, c.Store.Driver);
                             else if (k2 == "path")
                               d.str(v2, c.Store.Path);
                             else if (k2 == "dsn")
                               d.str(v2, c.Store.DSN);
                             return ok();
                           });
        }
        if (k == "cache") {
          return d.mapping(
              v, "config.CacheConfig", [&](const std::string& k2, const YAML::Node& v2) {
                if (k2 != "exact") return ok();
                auto& e = c.Cache.Exact;
                return d.mapping(v2, "config.ExactCacheConfig",
                                 [&](const std::string& k3, const YAML::Node& v3) -> Status {
                                   if (k3 == "enabled")
                                     d.boolean(v3, e.Enabled);
                                   else if (k3 == "default_ttl")
                                     return d.duration(v3, e.DefaultTTL);
                                   else if (k3 == "embeddings_ttl")
                                     return d.duration(v3, e.EmbeddingsTTL);
                                   else if (k3 == "isolation")
                                     d.str(v3, e.Isolation);
                                   else if (k3 == "only_temperature_zero")
                                     d.boolean(v3, e.OnlyTemperatureZero);
                                   return ok();
                                 });
              });
        }
        if (k == "proxy") {
          return d.mapping(v, "config.ProxyConfig",
                           [&](const std::string& k2, const YAML::Node& v2) {
                             if (k2 == "failover_max_attempts")
                               d.integer(v2, c.Proxy.FailoverMaxAttempts);
                             if (k2 == "upstream_idle_timeout")
                               return d.duration(v2, c.Proxy.UpstreamIdleTimeout);
                             if (k2 == "cache_breakpoints")
                               d.strings(v2, c.Proxy.CacheBreakpointModels);
                             return ok();
                           });
        }
        if (k == "metrics") {
          return d.mapping(v, "config.MetricsConfig",
                           [&](const std::string& k2, const YAML::Node& v2) {
                             if (k2 == "listen")
                               d.str(v2, c.Metrics.Listen);
                             else if (k2 == "consumer_labels")
                               d.boolean(v2, c.Metrics.ConsumerLabels);
                             return ok();
                           });
        }
        if (k == "money" || k == "prices" || k == "budgets") {
          return d.mapping(v, "config.Money", [&](const std::string& k2, const YAML::Node& v2) {
            if (k == "money" && k2 == "currency") d.str(v2, c.Money.Currency);
            if (k == "prices" && k2 == "file") d.str(v2, c.Prices.File);
            if (k == "budgets" && k2 == "webhook_url") d.str(v2, c.Budgets.WebhookURL);
            return ok();
          });
        }
        if (k == "auth") {
          return d.mapping(v, "config.Auth", [&](const std::string& k2, const YAML::Node& v2) {
            if (k2 == "enabled") {
              d.boolean(v2, c.Auth.Enabled);
            } else if (k2 == "oidc") {
              if (v2.IsNull()) {
                c.Auth.OIDC.reset();
                return ok();
              }
              OIDCConfig o;
              bool isMap = v2.IsMap();
              auto st2 = d.mapping(
                  v2, "config.OIDCConfig", [&](const std::string& k3, const YAML::Node& v3) {
                    if (k3 == "issuer")
                      d.str(v3, o.Issuer);
                    else if (k3 == "audience")
                      d.str(v3, o.Audience);
                    else if (k3 == "portal_client_id")
                      d.str(v3, o.PortalClientID);
                    else if (k3 == "groups_claim")
                      d.str(v3, o.GroupsClaim);
                    else if (k3 == "admins") {
                      if (v3.IsNull()) {
                        o.Admins.reset();
                        return ok();
                      }
                      OIDCAdmins a;
                      auto st3 = d.mapping(v3, "config.OIDCAdmins",
                                           [&](const std::string& k4, const YAML::Node& v4) {
                                             if (k4 == "all_users")
                                               d.boolean(v4, a.AllUsers);
                                             else if (k4 == "emails")
                                               d.strings(v4, a.Emails);
                                             else if (k4 == "subjects")
                                               d.strings(v4, a.Subjects);
                                             else if (k4 == "groups")
                                               d.strings(v4, a.Groups);
                                             return ok();
                                           });
                      if (!st3) return st3;
                      if (v3.IsMap()) o.Admins = std::move(a);
                    } else if (k3 == "prefer_id_token") {
                      if (v3.IsNull()) {
                        o.PreferIDToken.reset();
                      } else {
                        bool b = false;
                        size_t before = d.errors.size();
                        d.boolean(v3, b);
                        if (d.errors.size() == before) o.PreferIDToken = b;
                      }
                    }
                    return ok();
                  });
              if (!st2) return st2;
              if (isMap) c.Auth.OIDC = std::move(o);
            }
            return ok();
          });
        }
        return ok();
      });
  if (!st) return st;
  if (!d.errors.empty()) {
    std::string m = "yaml: unmarshal errors:";
    for (const auto& e : d.errors) m += "\n  " + e;
    return fail(std::move(m));
  }
  return ok();
}

std::string osErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + osErrorText(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail("read " + path + ": " + osErrorText(EISDIR));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": " + osErrorText(errno));
  return ss.str();
}

}  // namespace

Result<Config> Parse(std::string_view text, const std::string& path) {
  Config c;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
    if (auto st = decodeConfig(root, c); !st)
      return wrap("parsing config " + quote(path), st.error());
  } catch (const YAML::Exception& e) {
    std::string msg = "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    if (e.mark.is_null()) msg = "yaml: " + e.msg;
    return fail("parsing config " + quote(path) + ": " + msg);
  }
  if (auto st = c.Validate(); !st) return std::unexpected(st.error());
  return c;
}

Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text) return wrap("reading config " + quote(path), text.error());
  return Parse(ExpandEnv(*text), path);
}

Status Config::Validate() const {
  if (Server.Port <= 0) return fail("server.port must be a positive integer");
  std::string_view path = trimSpace(Store.Path), dsn = trimSpace(Store.DSN);
  if (Store.Driver.empty()) return fail("store.driver is required (\"sqlite\" or \"postgres\")");
  if (Store.Driver == "sqlite") {
    if (path.empty()) return fail("store.path is required when store.driver is sqlite");
    if (!dsn.empty())
      return fail("store.dsn must not be set when store.driver is sqlite (use store.path)");
  } else if (Store.Driver == "postgres") {
    if (dsn.empty()) return fail("store.dsn is required when store.driver is postgres");
    if (!path.empty())
      return fail("store.path must not be set when store.driver is postgres (use store.dsn)");
  } else {
    return fail("store.driver " + quote(Store.Driver) +
                " is not supported (use \"sqlite\" or \"postgres\")");
  }
  const auto& e = Cache.Exact;
  if (e.Enabled) {
    if (e.DefaultTTL.count() <= 0)
      return fail("cache.exact.default_ttl must be positive when exact cache is enabled");
    if (e.EmbeddingsTTL.count() <= 0)
      return fail("cache.exact.embeddings_ttl must be positive when exact cache is enabled");
    if (!e.Isolation.empty() && e.Isolation != "consumer")
      return fail("unsupported cache.exact.isolation " + quote(e.Isolation) +
                  " (only consumer is supported)");
  }
  if (Proxy.UpstreamIdleTimeout.count() < 0)
    return fail("proxy.upstream_idle_timeout must not be negative");
  if (!Metrics.Listen.empty()) {
    size_t colon = Metrics.Listen.rfind(':');
    std::string_view port = colon == std::string::npos
                                ? std::string_view()
                                : std::string_view(Metrics.Listen).substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::stoi(std::string(port)) > 65535)
      return fail("metrics.listen " + quote(Metrics.Listen) +
                  " must be host:port (e.g. 127.0.0.1:9464)");
  }
  if (Money.Currency.size() != 3 || !std::all_of(Money.Currency.begin(), Money.Currency.end(),
                                                 [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
    return fail("money.currency " + quote(Money.Currency) +
                " must be a three-letter ISO 4217 code such as \"USD\"");
  if (std::string_view u = trimSpace(Budgets.WebhookURL);
      !u.empty() && !u.starts_with("http://") && !u.starts_with("https://"))
    return fail("budgets.webhook_url must be an http:// or https:// address");
  if (Auth.Enabled && Auth.OIDC) {
    if (trimSpace(Auth.OIDC->Issuer).empty())
      return fail("auth.oidc.issuer is required when auth.oidc is set");
    if (trimSpace(Auth.OIDC->Audience).empty())
      return fail("auth.oidc.audience is required when auth.oidc is set");
  }
  return ok();
}

std::string Config::PublicBaseURL() const {
  std::string_view u = trimSpace(Server.PublicBaseURL);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  if (u.empty()) return "http://127.0.0.1:" + std::to_string(Server.Port);
  return std::string(u);
}

std::string Config::V1BaseURL() const {
  return PublicBaseURL() + "/v1";
}

std::string Config::Addr() const {
  return ":" + std::to_string(Server.Port);
}

Duration ProxyConfig::IdleTimeout() const {
  return UpstreamIdleTimeout.count() > 0 ? UpstreamIdleTimeout : Duration(std::chrono::minutes(5));
}

int ProxyConfig::MaxAttempts() const {
  if (FailoverMaxAttempts >= 1) {
    return FailoverMaxAttempts > 1000000 ? 1000000 : static_cast<int>(FailoverMaxAttempts);
  }
  return kDefaultFailoverAttempts;
}

std::pair<bool, std::optional<OIDCDiscovery>> Config::Discovery() const {
  if (!Auth.Enabled || !Auth.OIDC || Auth.OIDC->PortalClientID.empty()) return {true, std::nullopt};
  OIDCDiscovery d;
  d.Issuer = Auth.OIDC->Issuer;
  d.ClientID = Auth.OIDC->PortalClientID;
  if (Auth.OIDC->PreferIDToken) {
    d.PreferIDToken = *Auth.OIDC->PreferIDToken;
  } else {
    d.PreferIDToken = toLowerASCII(d.Issuer).find("accounts.google.com") != std::string::npos;
  }
  return {true, d};
}

}  // namespace zanto::config
