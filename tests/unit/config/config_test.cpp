#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "support/process.hpp"

namespace zanto::config {
namespace {

const char* kBase = "server:\n  port: 8088\nstore:\n  driver: sqlite\n  path: data/gw.db\n";

Result<Config> parse(const std::string& yaml) { return Parse(ExpandEnv(yaml), "test.yaml"); }

TEST(ConfigValidate, ReportsFirstFailureInOrder) {
  struct Case {
    std::string yaml;
    std::string err;
  } cases[] = {
      {"store:\n  driver: sqlite\n  path: x.db\n", "server.port must be a positive integer"},
      {"server: {port: -1}\nstore: {driver: sqlite}\n", "server.port must be a positive integer"},
      {"server: {port: 1}\n", "store.driver is required (\"sqlite\" or \"postgres\")"},
      {"server: {port: 1}\nstore: {driver: SQLite, path: x}\n",
       "store.driver \"SQLite\" is not supported (use \"sqlite\" or \"postgres\")"},
      {"server: {port: 1}\nstore: {driver: sqlite, path: '  '}\n",
       "store.path is required when store.driver is sqlite"},
      {"server: {port: 1}\nstore: {driver: sqlite, path: x, dsn: 'host=h'}\n",
       "store.dsn must not be set when store.driver is sqlite (use store.path)"},
      {"server: {port: 1}\nstore: {driver: postgres}\n",
       "store.dsn is required when store.driver is postgres"},
      {"server: {port: 1}\nstore: {driver: postgres, dsn: 'host=h', path: x}\n",
       "store.path must not be set when store.driver is postgres (use store.dsn)"},
      {std::string(kBase) + "cache:\n  exact:\n    enabled: true\n    embeddings_ttl: 1h\n",
       "cache.exact.default_ttl must be positive when exact cache is enabled"},
      {std::string(kBase) + "cache:\n  exact:\n    enabled: true\n    default_ttl: 1h\n",
       "cache.exact.embeddings_ttl must be positive when exact cache is enabled"},
      {std::string(kBase) +
           "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h, isolation: global}\n",
       "unsupported cache.exact.isolation \"global\" (only consumer is supported)"},
      {std::string(kBase) + "auth:\n  enabled: true\n  oidc:\n    audience: a\n",
       "auth.oidc.issuer is required when auth.oidc is set"},
      {std::string(kBase) + "auth:\n  enabled: true\n  oidc:\n    issuer: ' https://i '\n",
       "auth.oidc.audience is required when auth.oidc is set"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message, c.err) << c.yaml;
  }
}

TEST(ConfigValidate, AcceptsWhatIsSwitchedOff) {
  for (std::string extra : {
           "",
           "store_extra: 1\nunknown: {a: b}\n",
           "cache:\n  exact:\n    enabled: false\n    default_ttl: -5s\n    isolation: global\n",
           "auth:\n  enabled: false\n  oidc: {}\n",
           "auth:\n  enabled: true\n",
       }) {
    auto r = parse(std::string(kBase) + extra);
    EXPECT_TRUE(r) << extra << (r ? "" : r.error().message);
  }
  auto spacesDSN = parse("server: {port: 1}\nstore: {driver: sqlite, path: x, dsn: '   '}\n");
  EXPECT_TRUE(spacesDSN);
}

TEST(ConfigLoad, ReadsEveryKey) {
  auto r = parse(R"(
server:
  port: 9090
  public_base_url: "  https://gw.example.com//  "
store: {driver: sqlite, path: gw.db}
cache:
  exact:
    enabled: true
    default_ttl: 1.5h
    embeddings_ttl: 2h45m
    isolation: consumer
    only_temperature_zero: true
proxy:
  failover_max_attempts: 5
  upstream_idle_timeout: 90s
auth:
  enabled: true
  oidc:
    issuer: https://idp.example.com
    audience: gw
    portal_client_id: portal
    prefer_id_token: true
)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Server.Port, 9090);
  EXPECT_EQ(r->PublicBaseURL(), "https://gw.example.com");
  EXPECT_EQ(r->V1BaseURL(), "https://gw.example.com/v1");
  EXPECT_EQ(r->Addr(), ":9090");
  EXPECT_EQ(r->Cache.Exact.DefaultTTL, std::chrono::minutes(90));
  EXPECT_EQ(r->Cache.Exact.EmbeddingsTTL, std::chrono::minutes(165));
  EXPECT_TRUE(r->Cache.Exact.OnlyTemperatureZero);
  EXPECT_EQ(r->Proxy.MaxAttempts(), 5);
  EXPECT_EQ(r->Proxy.IdleTimeout(), std::chrono::seconds(90));
  auto [enabled, d] = r->Discovery();
  EXPECT_TRUE(enabled);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Issuer, "https://idp.example.com");
  EXPECT_EQ(d->ClientID, "portal");
  EXPECT_TRUE(d->PreferIDToken);
}

TEST(ConfigLoad, DerivedDefaults) {
  auto r = parse(std::string(kBase));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PublicBaseURL(), "http://127.0.0.1:8088");
  for (auto [attempts, want] : {std::pair{0LL, 3}, {-2LL, 3}, {1LL, 1}}) {
    ProxyConfig p{attempts};
    EXPECT_EQ(p.MaxAttempts(), want);
  }
  EXPECT_EQ(r->Proxy.IdleTimeout(), std::chrono::minutes(5));
  auto negative = parse(std::string(kBase) + "proxy: {upstream_idle_timeout: -1s}\n");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "proxy.upstream_idle_timeout must not be negative");
}

TEST(ConfigLoad, MetricsAddressAndLabels) {
  auto off = parse(std::string(kBase));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Metrics.Listen, "");
  EXPECT_FALSE(off->Metrics.ConsumerLabels);
  auto on =
      parse(std::string(kBase) + "metrics: {listen: '127.0.0.1:9464', consumer_labels: true}\n");
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->Metrics.Listen, "127.0.0.1:9464");
  EXPECT_TRUE(on->Metrics.ConsumerLabels);
  for (std::string bad : {"9464", "127.0.0.1", "127.0.0.1:", "h:99999", "h:94x4"}) {
    auto r = parse(std::string(kBase) + "metrics: {listen: '" + bad + "'}\n");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              "metrics.listen \"" + bad + "\" must be host:port (e.g. 127.0.0.1:9464)");
  }
}

TEST(ConfigLoad, MoneyKeys) {
  auto r = parse(std::string(kBase));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Money.Currency, "USD");
  EXPECT_EQ(r->Prices.File, "");
  EXPECT_EQ(r->Budgets.WebhookURL, "");
  auto set = parse(std::string(kBase) +
                   "money: {currency: EUR}\nprices: {file: /etc/p.yaml}\n"
                   "budgets: {webhook_url: \"http://127.0.0.1:9/h\"}\n");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->Money.Currency, "EUR");
  EXPECT_EQ(set->Prices.File, "/etc/p.yaml");
  EXPECT_EQ(set->Budgets.WebhookURL, "http://127.0.0.1:9/h");
  for (const char* bad : {"money: {currency: usd}\n", "money: {currency: EURO}\n",
                          "budgets: {webhook_url: \"ftp://x\"}\n"})
    EXPECT_FALSE(parse(std::string(kBase) + bad)) << bad;
}

TEST(ConfigLoad, Discovery) {
  struct Case {
    std::string auth;
    bool present;
    bool prefer;
  } cases[] = {
      {"auth: {enabled: false, oidc: {issuer: i, audience: a, portal_client_id: p}}", false, false},
      {"auth: {enabled: true}", false, false},
      {"auth: {enabled: true, oidc: {issuer: i, audience: a, portal_client_id: ''}}", false, false},
      {"auth: {enabled: true, oidc: {issuer: 'https://ACCOUNTS.Google.com', audience: a, "
       "portal_client_id: p}}",
       true, true},
      {"auth: {enabled: true, oidc: {issuer: 'https://accounts.google.com', audience: a, "
       "portal_client_id: p, prefer_id_token: false}}",
       true, false},
      {"auth: {enabled: true, oidc: {issuer: 'https://idp', audience: a, portal_client_id: ' '}}",
       true, false},
  };
  for (const auto& c : cases) {
    auto r = parse(std::string(kBase) + c.auth + "\n");
    ASSERT_TRUE(r) << c.auth << r.error().message;
    auto [enabled, d] = r->Discovery();
    EXPECT_TRUE(enabled);
    EXPECT_EQ(d.has_value(), c.present) << c.auth;
    if (d) {
      EXPECT_EQ(d->PreferIDToken, c.prefer) << c.auth;
    }
  }
}

TEST(ConfigLoad, OIDCAdmins) {
  const std::string oidc = std::string(kBase) +
                           "auth:\n  enabled: true\n  oidc:\n    issuer: i\n"
                           "    audience: a\n";
  auto none = parse(oidc);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->Auth.OIDC->Admins);
  EXPECT_EQ(none->Auth.OIDC->GroupsClaim, "");

  auto full = parse(oidc +
                    "    groups_claim: roles\n    admins:\n      emails: [a@x.io, B@y.io]\n"
                    "      subjects: s-1\n      groups:\n        - admins\n        - 0f3c\n");
  ASSERT_TRUE(full) << full.error().message;
  const auto& a = full->Auth.OIDC->Admins;
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->AllUsers);
  EXPECT_EQ(a->Emails, (std::vector<std::string>{"a@x.io", "B@y.io"}));
  EXPECT_EQ(a->Subjects, (std::vector<std::string>{"s-1"}));  // one text is a list of one
  EXPECT_EQ(a->Groups, (std::vector<std::string>{"admins", "0f3c"}));
  EXPECT_EQ(full->Auth.OIDC->GroupsClaim, "roles");

  auto all = parse(oidc + "    admins: {all_users: true}\n");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->Auth.OIDC->Admins->AllUsers);

  auto bad = parse(oidc + "    admins: {emails: {a: b}}\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("into []string"), std::string::npos) << bad.error().message;
}

TEST(ConfigLoad, ParseErrors) {
  auto dur = parse(std::string(kBase) + "cache:\n  exact:\n    default_ttl: 10 minutes\n");
  ASSERT_FALSE(dur);
  EXPECT_EQ(dur.error().message,
            "parsing config \"test.yaml\": invalid duration \"10 minutes\": time: unknown unit "
            "\" minutes\" in duration \"10 minutes\"");

  auto port = parse("server:\n  port: abc\n");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message,
            "parsing config \"test.yaml\": yaml: unmarshal errors:\n  line 2: cannot unmarshal "
            "!!str `abc` into int");

  auto syntax = parse("server: [port: 1\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message.rfind("parsing config \"test.yaml\": yaml: ", 0), 0u)
      << syntax.error().message;

  auto notMap = parse("- a\n- b\n");
  ASSERT_FALSE(notMap);
  EXPECT_NE(notMap.error().message.find("cannot unmarshal !!seq into config.Config"),
            std::string::npos);
}

TEST(ConfigLoad, ReadErrorsNameThePath) {
  auto r = Load("/nonexistent/zanto.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "reading config \"/nonexistent/zanto.yaml\": open /nonexistent/zanto.yaml: no such file "
            "or directory");
}

TEST(ConfigLoad, SubstitutesEnvironmentBeforeParsing) {
  testing::TempDir dir;
  setenv("ZANTO_TEST_DSN", "postgres://u@h/db", 1);
  unsetenv("ZANTO_TEST_UNSET");
  auto path = dir.write("c.yaml",
                        "# $ZANTO_TEST_DSN in a comment is fine\nserver: {port: 1}\n"
                        "store: {driver: postgres, dsn: '${ZANTO_TEST_DSN}'}\n");
  auto r = Load(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Store.DSN, "postgres://u@h/db");

  auto unset = dir.write("u.yaml", "server: {port: 1}\nstore: {driver: postgres, dsn: ${ZANTO_TEST_UNSET}}\n");
  auto u = Load(unset);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "store.dsn is required when store.driver is postgres");
}

TEST(ExpandEnv, FollowsShellNameRules) {
  setenv("ZA", "x", 1);
  setenv("ZA_1", "y", 1);
  setenv("1", "one", 1);
  unsetenv("ZB");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$ZA", "x"},         {"${ZA}", "x"},        {"$ZA_1-", "y-"},   {"${ZA}_1", "x_1"},
      {"$ZB.", "."},        {"a$", "a$"},          {"$ $", "$ $"},     {"$1x", "onex"},
      {"${1}", "one"},      {"$%", "$%"},          {"cost: 5$", "cost: 5$"},
      // A "${" without a valid name and its "}" stays as written; the text
      // after it is still substituted.
      {"${}", "${}"},       {"pb${}.db", "pb${}.db"}, {"${ZA", "${ZA"}, {"${ZA:-d}", "${ZA:-d}"},
      {"${ ZA}", "${ ZA}"}, {"${ZA}${", "x${"},     {"${$ZA}", "${x}"},
      {"a: ${\nb: $ZA\n}", "a: ${\nb: x\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

TEST(ConfigLoad, DuplicateKeysAreRefusedWithTheirLines) {
  const std::string pre = "parsing config \"test.yaml\": yaml: unmarshal errors:\n  ";
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {std::string(kBase) + "server:\n  port: 9\n",
       "line 6: mapping key \"server\" already defined at line 1"},
      {"server:\n  port: 1\n  port: 2\nstore: {driver: sqlite, path: a.db}\n",
       "line 3: mapping key \"port\" already defined at line 2"},
      // Keys the record does not know count as well; quoting does not hide one.
      {std::string(kBase) + "x: 1\n'x': 2\n", "line 7: mapping key \"x\" already defined at line 6"},
      {std::string(kBase) + "cache:\n  exact:\n    default_ttl: 1s\n    enabled: true\n"
                            "    default_ttl: 0s\n",
       "line 10: mapping key \"default_ttl\" already defined at line 8"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message, pre + c.err) << c.yaml;
  }
  // Every repetition is listed.
  auto three = parse("server:\n  port: 1\n  port: 2\n  port: 3\n");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, pre +
                                       "line 3: mapping key \"port\" already defined at line 2\n"
                                       "  line 4: mapping key \"port\" already defined at line 2\n"
                                       "  line 4: mapping key \"port\" already defined at line 3");
  // Inside a section nobody reads, repetitions do not matter.
  auto ignored = parse(std::string(kBase) + "extra:\n  a: 1\n  a: 2\n");
  EXPECT_TRUE(ignored) << ignored.error().message;
}

TEST(ConfigLoad, MergeKeys) {
  auto r = parse(
      "defaults: &d {port: 8080, public_base_url: 'http://d'}\n"
      "other: &o {public_base_url: 'http://o', port: 1}\n"
      "server:\n  <<: [*d, *o]\n  port: 9090\n"
      "store: {driver: sqlite, path: a.db}\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Server.Port, 9090);  // written in place wins
  EXPECT_EQ(r->Server.PublicBaseURL, "http://d");  // the earlier merged map wins

  auto single = parse("d: &d {driver: sqlite, path: m.db}\nserver: {port: 1}\nstore: {<<: *d}\n");
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(single->Store.Path, "m.db");

  // A mapping merged into itself is read once, without looping.
  auto self = parse("server: &s\n  <<: *s\n  port: 3\nstore: {driver: sqlite, path: a.db}\n");
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(self->Server.Port, 3);

  // A quoted "<<" is an ordinary key.
  auto quoted = parse(std::string(kBase) + "'<<': 5\n");
  EXPECT_TRUE(quoted) << quoted.error().message;

  for (const char* bad : {"server: {<<: 5}\n", "server: {<<: [{port: 1}, 2]}\n", "server: {<<: }\n"}) {
    auto b = parse(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message,
              "parsing config \"test.yaml\": yaml: map merge requires map or sequence of maps as "
              "the value")
        << bad;
  }
}

TEST(ConfigLoad, BraceWithoutNameHidesNothing) {
  // The cache section after the stray "${" is read and its bad TTL reported.
  auto r = parse("server: {port: 1}\nstore: {driver: sqlite, path: 'pb${}.db'}\n"
                 "note: \"${\"\ncache:\n  exact: {enabled: true, default_ttl: 0s}\n# }\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "cache.exact.default_ttl must be positive when exact cache is enabled");
  auto path = parse("server: {port: 1}\nstore: {driver: sqlite, path: 'pb${}.db'}\n");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(path->Store.Path, "pb${}.db");
}

TEST(ParseDuration, GoSyntax) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"24h", true, hours(24)},        {"90m", true, minutes(90)},
      {"1.5h", true, minutes(90)},     {"2h45m", true, minutes(165)},
      {"0", true, nanoseconds(0)},     {"-5s", true, seconds(-5)},
      {"+1ms", true, milliseconds(1)}, {"1us", true, microseconds(1)},
      {"1\xc2\xb5s", true, microseconds(1)}, {".5s", true, milliseconds(500)},
      {"1.s", true, seconds(1)},       {"", false, {}},
      {"10", false, {}},               {"1d", false, {}},
      {"-", false, {}},                {".s", false, {}},
      {"9999999999h", false, {}},
      // The ends of 64-bit nanoseconds; one past them is refused, not wrapped.
      {"2190000h", true, hours(2190000)},
      {"2562047h47m16.854775807s", true, nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", true, nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775808s", false, {}},
      {"9223372036854775808ns", false, {}},
      {"2562048h", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseDuration("10").error().message, "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("1d").error().message, "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(ParseDuration("").error().message, "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("2562048h").error().message, "time: invalid duration \"2562048h\"");
}

}  // namespace
}  // namespace zanto::config
