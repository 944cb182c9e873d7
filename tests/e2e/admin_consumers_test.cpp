// Consumers, keys, quotas and personal keys through the admin API of the real
// binary, once per store driver; what the API changes is what the next client
// request sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "keys/keys.hpp"
#include "store/db.hpp"
#include "support/fake_idp.hpp"
#include "support/gateway.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

// Builds the exact error envelope the gateway is expected to send. The message goes through
// json::appendString, so quotes inside it come out escaped, as in consumer \"nope\". The trailing
// newline matches every response body compared in these tests, and whole bodies are compared byte
// for byte, so field order matters.
std::string errBody(const std::string& code, const std::string& message) {
  std::string m;
  json::appendString(m, message);
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":" + m +
         ",\"type\":\"invalid_request_error\"}}\n";
}

// Captures the value of each created_at field. untimed uses it to check and blank the stamps, and
// the life-cycle test uses it to check that the raw body has one at all.
const std::regex kCreatedAt("\"created_at\":\"([^\"]*)\"");

// The body with every creation time replaced by "T", after checking that each
// is a UTC time stamp.
std::string untimed(const std::string& body) {
  // Seconds are required, 1 to 9 fractional digits are optional, and a literal Z must end the
  // stamp, so an offset such as +00:00 fails. regex_match needs the whole captured value to match,
  // not just part of it.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  for (std::sregex_iterator it(body.begin(), body.end(), kCreatedAt), end; it != end; ++it)
    EXPECT_TRUE(std::regex_match((*it)[1].str(), stamp)) << (*it)[1];
  // Replacing only after every stamp was checked means a body without created_at passes through
  // unchanged and raises no failure.
  return std::regex_replace(body, kCreatedAt, "\"created_at\":\"T\"");
}

// Turns on OIDC against the fake issuer. The audience zanto-admin is the one every test puts into
// its FakeIdP claims, so tokens minted there are accepted by the admin API.
std::string oidcYaml(const std::string& issuer) {
  return "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + issuer +
         "\"\n    audience: zanto-admin\n    portal_client_id: portal\n";
}

// Only the postgres run depends on the environment: without ZANTO_TEST_PG_DSN it is skipped, while
// the sqlite run always goes ahead.
bool noPostgres(const std::string& driver) {
  return driver == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN");
}

// Parameterised by store driver name. Each test starts its own gateway through start or
// ProxyFixture, so no test sees another test's consumers or keys.
class AdminConsumers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (noPostgres(GetParam())) GTEST_SKIP() << "no PostgreSQL";
  }
  // Must run before call, models or mintKey, which all dereference gw_ and use admin_.
  void start(const std::string& yaml = "") {
    gw_ = Gateway::Start(GetParam(), yaml);
    ASSERT_TRUE(gw_);
    // This admin key is the bearer token that call sends whenever no other token is given.
    admin_ = gw_->createAdminKey();
  }
  // std::nullopt sends no body and no Content-Type header. An empty string still sets hasBody, so
  // a present but empty body reaches the server, which the refusal cases expect to be read as
  // invalid JSON.
  HttpResult call(const std::string& method, const std::string& path,
                  std::optional<std::string> body = std::nullopt, std::string token = "") const {
    HttpCall c;
    c.method = method;
    c.url = gw_->url(path);
    c.headers = {"Authorization: Bearer " + (token.empty() ? admin_ : token)};
    if (body) {
      c.body = *body;
      c.hasBody = true;
      c.headers.push_back("Content-Type: application/json");
    }
    return httpDo(c);
  }
  // Status of a client-API request with the key, used as the probe for whether the gateway accepts
  // the key: 200 means accepted, 401 means refused.
  long models(const std::string& key) const {
    return httpGet(gw_->url("/v1/models"), {"Authorization: Bearer " + key}).status;
  }
  // A key minted through the API; "" when that failed.
  std::string mintKey(const std::string& consumer, const std::string& body = "") const {
    // An empty body argument sends no body at all, rather than an empty JSON text.
    auto r = call("POST", "/admin/v1/consumers/" + consumer + "/keys",
                  body.empty() ? std::nullopt : std::optional<std::string>(body));
    std::smatch m;
    // Success needs status 201 and a body that is exactly {"key":"zt_ai_" followed by 64 lowercase
    // hex digits} plus a newline. Anything else records a non-fatal failure and yields "", which
    // callers check with ASSERT_FALSE(empty()).
    if (r.status != 201 ||
        !std::regex_match(r.body, m, std::regex(R"re(\{"key":"(zt_ai_[0-9a-f]{64})"\}\n)re"))) {
      ADD_FAILURE() << r.status << " " << r.body;
      return "";
    }
    return m[1];
  }

  std::unique_ptr<Gateway> gw_;
  std::string admin_;
};

// Each step runs against one store: create, list, patch, then delete, with every response compared
// in full.
TEST_P(AdminConsumers, ConsumerLifeCycleWithPatchSemantics) {
  start();
  // An empty consumer list is serialised as null rather than [].
  EXPECT_EQ(call("GET", "/admin/v1/consumers").body, "{\"consumers\":null}\n");

  // The unknown field "extra" is ignored. kind defaults to agent and enabled to true, as the
  // expected body shows.
  auto made = call("POST", "/admin/v1/consumers", R"({"id":"ci-bot","name":"CI","extra":[1]})");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.header("Content-Type"), "application/json");
  EXPECT_EQ(untimed(made.body),
            "{\"id\":\"ci-bot\",\"name\":\"CI\",\"kind\":\"agent\",\"enabled\":true,\"created_at\":"
            "\"T\"}\n");
  std::smatch created;
  // Checks that the raw body holds a created_at stamp, since untimed would pass a body that has
  // none.
  ASSERT_TRUE(std::regex_search(made.body, created, kCreatedAt));

  // A duplicate id is refused with 409. Only the message prefix is checked, because the rest of
  // the text differs between drivers.
  auto again = call("POST", "/admin/v1/consumers", R"({"id":"ci-bot","name":"Other"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("creating consumer \\\"ci-bot\\\": "), std::string::npos) << again.body;

  // The name holds <, & and >, to check the escaping seen in the listing below.
  ASSERT_EQ(call("POST", "/admin/v1/consumers",
                 R"({"id":"jane","name":"Jane <&>","kind":"human","project_id":"proj-1"})")
                .status,
            201);
  EXPECT_EQ(
      untimed(call("GET", "/admin/v1/consumers").body),
      "{\"consumers\":[{\"id\":\"ci-bot\",\"name\":\"CI\",\"kind\":\"agent\",\"enabled\":true,"
      "\"created_at\":\"T\"},{\"id\":\"jane\",\"name\":\"Jane \\u003c\\u0026\\u003e\",\"kind\":"
      "\"human\",\"project_id\":\"proj-1\",\"enabled\":true,\"created_at\":\"T\"}]}\n");

  // Present keys change their field (false and "" included); absent and null
  // keys leave theirs alone.
  struct Step {
    // The steps are cumulative: each PATCH applies to the state the previous one left. Trace: step
    // two sends project_id null and enabled null, so proj-1 and false stay. Step three sends
    // project_id "", which removes the field. Step four's body null changes nothing yet still
    // returns 200.
    std::string body, want;
  } steps[] = {
      {R"({"enabled":false})",
       R"({"id":"jane","name":"Jane \u003c\u0026\u003e","kind":"human","project_id":"proj-1","enabled":false,"created_at":"T"})"},
      {R"({"name":"Jane D","kind":"system","project_id":null,"enabled":null})",
       R"({"id":"jane","name":"Jane D","kind":"system","project_id":"proj-1","enabled":false,"created_at":"T"})"},
      {R"({"project_id":"","enabled":true})",
       R"({"id":"jane","name":"Jane D","kind":"system","enabled":true,"created_at":"T"})"},
      {"null", R"({"id":"jane","name":"Jane D","kind":"system","enabled":true,"created_at":"T"})"},
      {R"({"name":""})",
       R"({"id":"jane","name":"","kind":"system","enabled":true,"created_at":"T"})"},
  };
  for (const auto& s : steps) {
    auto r = call("PATCH", "/admin/v1/consumers/jane", s.body);
    EXPECT_EQ(r.status, 200) << s.body;
    EXPECT_EQ(untimed(r.body), s.want + "\n") << s.body;
  }
  // The listing shows that the last patch, an empty name included, was stored and not merely
  // echoed.
  auto listed = call("GET", "/admin/v1/consumers").body;
  EXPECT_NE(listed.find(R"({"id":"jane","name":"","kind":"system","enabled":true,"created_at":)"),
            std::string::npos)
      << listed;

  EXPECT_EQ(call("DELETE", "/admin/v1/consumers/ci-bot").status, 204);
  // Deleting a consumer that is already gone is a 404 with the not_found envelope, not a second
  // 204.
  auto gone = call("DELETE", "/admin/v1/consumers/ci-bot");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, errBody("not_found", "consumer \"ci-bot\" does not exist"));
  EXPECT_EQ(call("DELETE", "/admin/v1/consumers/jane").status, 204);
  // Once both consumers are deleted, the list goes back to null instead of an empty array.
  EXPECT_EQ(call("GET", "/admin/v1/consumers").body, "{\"consumers\":null}\n");
}

TEST_P(AdminConsumers, RefusalsCarryTheirStatusAndMessage) {
  start();
  ASSERT_EQ(call("POST", "/admin/v1/consumers", R"({"id":"c","name":"C"})").status, 201);
  // The kind check is case-sensitive, so "Human" is refused while "human" is accepted elsewhere.
  auto kindMsg = [&](const std::string& k) {
    return std::string("consumer kind \"") + k + "\" is invalid (use human, system, or agent)";
  };
  // A valid object just over the body limit.
  const std::string big = "{\"name\":\"" + std::string(33 << 20, 'n') + "\"}";
  // big holds 33 << 20 = 34603008 name bytes, so the body is over the 32 MiB (33554432 bytes)
  // limit while still being valid JSON. Each case gives the expected status and message; the error
  // code is derived from the status in the loop below.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    long status;
    std::string message;
  } cases[] = {
      {"POST", "/admin/v1/consumers", "", 400, "invalid json body"},
      {"POST", "/admin/v1/consumers", "[1]", 400, "invalid json body"},
      {"POST", "/admin/v1/consumers", "{\"id\":", 400, "invalid json body"},
      {"POST", "/admin/v1/consumers", R"({"id":5,"name":"N"})", 400, "invalid json body"},
      {"POST", "/admin/v1/consumers", R"({"id":"a"})", 400, "id and name are required"},
      {"POST", "/admin/v1/consumers", R"({"id":"","name":"A"})", 400, "id and name are required"},
      {"POST", "/admin/v1/consumers", R"({"id":"a","name":"A","kind":"robot"})", 400,
       kindMsg("robot")},
      {"POST", "/admin/v1/consumers", R"({"id":"a","name":"A","kind":"Human"})", 400,
       kindMsg("Human")},
      // The consumer is looked up before the body is read.
      {"PATCH", "/admin/v1/consumers/nope", "not json", 404, "consumer \"nope\" does not exist"},
      {"PATCH", "/admin/v1/consumers/c", "not json", 400, "invalid json body"},
      {"PATCH", "/admin/v1/consumers/c", R"({"enabled":"no"})", 400, "invalid json body"},
      {"PATCH", "/admin/v1/consumers/c", R"({"kind":""})", 400, kindMsg("")},
      {"PATCH", "/admin/v1/consumers/c", R"({"kind":"robot","name":"X"})", 400, kindMsg("robot")},
      {"DELETE", "/admin/v1/consumers/nope", std::nullopt, 404, "consumer \"nope\" does not exist"},
      {"POST", "/admin/v1/consumers/nope/keys", "{}", 404, "consumer \"nope\" does not exist"},
      {"GET", "/admin/v1/consumers/nope/keys", std::nullopt, 404,
       "consumer \"nope\" does not exist"},
      {"DELETE", "/admin/v1/consumers/c/keys/" + std::string(64, 'a'), std::nullopt, 404,
       "consumer key not found or already revoked"},
      {"PUT", "/admin/v1/consumers/nope/quota", "not json", 404,
       "consumer \"nope\" does not exist"},
      {"GET", "/admin/v1/consumers/nope/quota", std::nullopt, 404,
       "consumer \"nope\" does not exist"},
      {"PUT", "/admin/v1/consumers/c/quota", "", 400, "invalid json body"},
      {"PUT", "/admin/v1/consumers/c/quota", R"({"max_tokens":1.5})", 400, "invalid json body"},
      {"PUT", "/admin/v1/consumers/c/quota", R"({"max_tokens":1e3})", 400, "invalid json body"},
      {"PUT", "/admin/v1/consumers/c/quota", R"({"max_requests":9223372036854775808})", 400,
       "invalid json body"},
      {"PUT", "/admin/v1/consumers/c/quota", R"({"max_tokens":"10"})", 400, "invalid json body"},
      {"PUT", "/admin/v1/consumers/c/quota", R"({"window":7})", 400, "invalid json body"},
      {"PATCH", "/admin/v1/consumers/nope", big, 404, "consumer \"nope\" does not exist"},
      {"PATCH", "/admin/v1/consumers/c", big, 413, "request body too large (limit 32 MiB)"},
      {"PUT", "/admin/v1/consumers/c/quota", big, 413, "request body too large (limit 32 MiB)"},
      {"POST", "/admin/v1/consumers/c/keys", big, 413, "request body too large (limit 32 MiB)"},
      {"POST", "/admin/v1/consumers/nope/keys", big, 404, "consumer \"nope\" does not exist"},
      {"POST", "/admin/v1/me/keys", std::nullopt, 403,
       "OIDC login required to issue a personal consumer key (admin API keys cannot use /me/keys)"},
  };
  // What the cases pin down. Wrong JSON types, such as a numeric id or a string max_tokens, count
  // as invalid JSON. Quota limits must be plain integers, so 1.5, 1e3 and 9223372036854775808 (one
  // past the int64 maximum) are refused. An unknown consumer is reported as 404 even when the body
  // is not JSON or too large, because it is looked up before the body is read.
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    // Only 40 body characters are shown, so the 33 MiB case does not flood the failure output; "-"
    // marks a request without a body.
    std::string shown = c.method + " " + c.path + " " + c.body.value_or("-").substr(0, 40);
    EXPECT_EQ(r.status, c.status) << shown;
    // 400, 404 and 413 map to their codes, and any other status is taken as forbidden, which only
    // the 403 /me/keys case uses.
    std::string code = c.status == 400   ? "bad_request"
                       : c.status == 404 ? "not_found"
                       : c.status == 413 ? "request_entity_too_large"
                                         : "forbidden";
    EXPECT_EQ(r.body, errBody(code, c.message)) << shown;
  }
  // Nothing of the refused requests was written.
  EXPECT_EQ(untimed(call("GET", "/admin/v1/consumers").body),
            "{\"consumers\":[{\"id\":\"c\",\"name\":\"C\",\"kind\":\"agent\",\"enabled\":true,"
            "\"created_at\":\"T\"}]}\n");
  // No quota was stored by any refused PUT, so the quota still reads null.
  EXPECT_EQ(call("GET", "/admin/v1/consumers/c/quota").body, "{\"quota\":null}\n");
  // httpGet without headers sends no Authorization, which is refused before any routing, with 401.
  auto noAuth = httpGet(gw_->url("/admin/v1/consumers"));
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_EQ(noAuth.body, errBody("unauthorized", "missing bearer token"));
}

TEST_P(AdminConsumers, IssuedKeysWorkAtOnceAndRevokedOnesAreRefusedAtOnce) {
  start();
  ASSERT_EQ(call("POST", "/admin/v1/consumers", R"({"id":"dev","name":"Dev"})").status, 201);
  ASSERT_EQ(call("POST", "/admin/v1/consumers", R"({"id":"other","name":"Other"})").status, 201);
  // An empty key list is [], unlike the consumer list, which is null.
  EXPECT_EQ(call("GET", "/admin/v1/consumers/dev/keys").body, "{\"keys\":[]}\n");

  std::string plain = mintKey("dev");  // no body at all: an empty label
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(models(plain), 200);
  // Bodies that cannot be read only lose their label.
  std::string labelled = mintKey("dev", R"({"label":"laptop"})");
  // A truncated body and a label of the wrong type do not refuse the key: it is still issued, with
  // an empty label.
  std::string garbled = mintKey("dev", R"({"label":)");
  std::string wrongType = mintKey("dev", R"({"label":5})");
  ASSERT_FALSE(labelled.empty() || garbled.empty() || wrongType.empty());

  // The key id is keys::HashKey of the plain key. Listings expose only that hash, and revocation
  // addresses a key by it.
  auto keyEntry = [](const std::string& key, const std::string& label, bool revoked) {
    return "{\"id\":\"" + keys::HashKey(key) + "\",\"consumer_id\":\"dev\",\"label\":\"" + label +
           "\",\"created_at\":\"T\",\"revoked\":" + (revoked ? "true" : "false") + "}";
  };
  auto listing = call("GET", "/admin/v1/consumers/dev/keys");
  EXPECT_EQ(listing.status, 200);
  // Newest first; the plain keys themselves are never shown again.
  EXPECT_EQ(untimed(listing.body), "{\"keys\":[" + keyEntry(wrongType, "", false) + "," +
                                       keyEntry(garbled, "", false) + "," +
                                       keyEntry(labelled, "laptop", false) + "," +
                                       keyEntry(plain, "", false) + "]}\n");
  // The plain key text appears nowhere in the listing.
  EXPECT_EQ(listing.body.find(plain), std::string::npos);

  // Another consumer's path does not revoke it.
  auto foreign = call("DELETE", "/admin/v1/consumers/other/keys/" + keys::HashKey(plain));
  // A revoke through another consumer's path is refused with the same message as for a missing
  // key, and the key keeps working afterwards.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, errBody("not_found", "consumer key not found or already revoked"));
  EXPECT_EQ(models(plain), 200);

  // Revocation returns 204 with an empty body. From the next request on, the key is refused while
  // the consumer's other keys still work.
  auto revoked = call("DELETE", "/admin/v1/consumers/dev/keys/" + keys::HashKey(plain));
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(models(plain), 401);
  EXPECT_EQ(models(labelled), 200);
  // A revoked key stays in the listing with revoked true instead of disappearing.
  EXPECT_NE(
      untimed(call("GET", "/admin/v1/consumers/dev/keys").body).find(keyEntry(plain, "", true)),
      std::string::npos);
  // Revoking the same key again is a 404, with the same message as for a key that never existed.
  auto twice = call("DELETE", "/admin/v1/consumers/dev/keys/" + keys::HashKey(plain));
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, errBody("not_found", "consumer key not found or already revoked"));

  // Disabling the consumer refuses its keys until it is enabled again; it
  // still gets new keys meanwhile.
  ASSERT_EQ(call("PATCH", "/admin/v1/consumers/dev", R"({"enabled":false})").status, 200);
  // Disabling the consumer refuses its existing keys at once.
  EXPECT_EQ(models(labelled), 401);
  // Keys can still be minted while the consumer is disabled, but they are refused too until it is
  // re-enabled.
  std::string whileDisabled = mintKey("dev");
  EXPECT_EQ(models(whileDisabled), 401);
  ASSERT_EQ(call("PATCH", "/admin/v1/consumers/dev", R"({"enabled":true})").status, 200);
  // Re-enabling restores both the older key and the one minted while disabled.
  EXPECT_EQ(models(labelled), 200);
  EXPECT_EQ(models(whileDisabled), 200);

  // Deleting the consumer takes its keys and quota along.
  ASSERT_EQ(call("PUT", "/admin/v1/consumers/dev/quota", R"({"max_tokens":5})").status, 200);
  // After deletion the old key is refused at once.
  EXPECT_EQ(call("DELETE", "/admin/v1/consumers/dev").status, 204);
  EXPECT_EQ(models(labelled), 401);
  // Recreating the same id brings back neither the old keys nor the quota, so the old key stays
  // refused.
  ASSERT_EQ(call("POST", "/admin/v1/consumers", R"({"id":"dev","name":"Dev again"})").status, 201);
  EXPECT_EQ(call("GET", "/admin/v1/consumers/dev/keys").body, "{\"keys\":[]}\n");
  EXPECT_EQ(call("GET", "/admin/v1/consumers/dev/quota").body, "{\"quota\":null}\n");
  EXPECT_EQ(models(labelled), 401);
}

// A store that refuses new keys: nothing of a request that failed half-way
// stays, and the same requests succeed once the store accepts keys again.
TEST_P(AdminConsumers, KeyCreationThatFailsLeavesNothingBehind) {
  FakeIdP idp;
  // OIDC is configured so that /me/keys can be called with a FakeIdP token.
  start(oidcYaml(idp.issuer()));
  ASSERT_EQ(call("POST", "/admin/v1/consumers", R"({"id":"c","name":"C"})").status, 201);
  // be names the store the gateway uses: a DSN for PostgreSQL or a file path for SQLite.
  const auto& be = gw_->backend();
  bool pg = GetParam() == "postgres";
  // A second connection to the same store, outside the gateway, is used to install and later drop
  // the trigger.
  auto raw = pg ? store::db::openPostgres(be.dsn) : store::db::openSQLite(be.path);
  ASSERT_TRUE(raw) << raw.error().message;
  auto exec = [&](const std::string& sql) {
    auto lease = (*raw)->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    auto st = (*lease)->execScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message;
  };
  // The trigger makes every insert into consumer_keys fail. PostgreSQL needs a plpgsql function
  // that raises; SQLite uses RAISE(ABORT) inside the trigger.
  exec(pg ? "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END "
            "$$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON consumer_keys FOR EACH "
            "ROW EXECUTE FUNCTION refuse();"
          : "CREATE TRIGGER refuse BEFORE INSERT ON consumer_keys BEGIN SELECT RAISE(ABORT, "
            "'refused'); END;");

  std::string token =
      idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", "sub-9", "New Person"));
  // The personal-key request creates a consumer and then inserts the key. The insert fails, so the
  // request is answered with 500 and the creating consumer key: message prefix.
  auto personal = call("POST", "/admin/v1/me/keys", std::nullopt, token);
  EXPECT_EQ(personal.status, 500);
  EXPECT_NE(personal.body.find("\"message\":\"creating consumer key: "), std::string::npos)
      << personal.body;
  auto keyed = call("POST", "/admin/v1/consumers/c/keys");
  EXPECT_EQ(keyed.status, 500);
  EXPECT_NE(keyed.body.find("\"message\":\"creating consumer key: "), std::string::npos)
      << keyed.body;
  // The personal consumer made for the refused key is gone again.
  EXPECT_EQ(call("GET", "/admin/v1/consumers").body.find("oidc-new-person"), std::string::npos);

  // The DROP TRIGGER syntax differs by driver: PostgreSQL needs the table name.
  exec("DROP TRIGGER refuse" + std::string(pg ? " ON consumer_keys" : ""));
  // With the trigger gone, the same token gets a key and its personal consumer exists.
  personal = call("POST", "/admin/v1/me/keys", std::nullopt, token);
  EXPECT_EQ(personal.status, 201) << personal.body;
  EXPECT_NE(call("GET", "/admin/v1/consumers").body.find("\"id\":\"oidc-new-person\""),
            std::string::npos);
  EXPECT_EQ(call("POST", "/admin/v1/consumers/c/keys").status, 201);
}

TEST_P(AdminConsumers, PersonalKeysNeedASingleSignOnUser) {
  FakeIdP idp;
  start(oidcYaml(idp.issuer()));
  // One person per user name.
  auto tokenFor = [&](const std::string& user) {
    return idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", "sub-" + user, user));
  };
  const std::string refusal = errBody(
      "forbidden",
      "OIDC login required to issue a personal consumer key (admin API keys cannot use /me/keys)");
  // The fixture's admin API key is refused on /me/keys with 403.
  EXPECT_EQ(call("POST", "/admin/v1/me/keys").body, refusal);
  // An OIDC user whose name is "admin" gets the same 403 and the same message.
  auto literalAdmin = call("POST", "/admin/v1/me/keys", std::nullopt, tokenFor("admin"));
  EXPECT_EQ(literalAdmin.status, 403);
  EXPECT_EQ(literalAdmin.body, refusal);

  // A personal key response has three fields: the consumer id, the key and the fixed label
  // cli-login.
  const std::regex issued(
      R"re(\{"consumer_id":"([^"]*)","key":"(zt_ai_[0-9a-f]{64})","label":"cli-login"\}\n)re");
  auto issue = [&](const std::string& user, std::string* key = nullptr) -> std::string {
    // The body is malformed JSON, yet a key is issued, so this route does not need a readable
    // body.
    auto r = call("POST", "/admin/v1/me/keys", "{\"ignored\":", tokenFor(user));
    std::smatch m;
    if (r.status != 201 || !std::regex_match(r.body, m, issued)) {
      ADD_FAILURE() << user << ": " << r.status << " " << r.body;
      return "";
    }
    // key is an optional out-parameter. The return value is the consumer id, or "" after a
    // recorded failure.
    if (key) *key = m[2];
    return m[1];
  };

  std::string first, second;
  // "Jane.Doe+Dev" maps to oidc-jane.doe-dev: lower case, '+' becomes '-', and dots are kept. A
  // second sign-in reuses the consumer but gets a different key.
  EXPECT_EQ(issue("Jane.Doe+Dev", &first), "oidc-jane.doe-dev");
  EXPECT_EQ(issue("Jane.Doe+Dev", &second), "oidc-jane.doe-dev");
  EXPECT_NE(first, second);
  // Both keys stay valid, on the client API at once.
  EXPECT_EQ(models(first), 200);
  EXPECT_EQ(models(second), 200);
  auto consumers = call("GET", "/admin/v1/consumers").body;
  // The consumer's name is the raw user name and its kind is human. The owner records the issuer
  // and subject of the token that created it.
  EXPECT_NE(
      untimed(consumers).find(
          R"({"id":"oidc-jane.doe-dev","name":"Jane.Doe+Dev","kind":"human","enabled":true,"created_at":"T","owner":{"issuer":")" +
          idp.issuer() + R"(","subject":"sub-Jane.Doe+Dev"}})"),
      std::string::npos)
      << consumers;
  auto keysListed = call("GET", "/admin/v1/consumers/oidc-jane.doe-dev/keys").body;
  EXPECT_NE(keysListed.find(keys::HashKey(first)), std::string::npos);
  EXPECT_NE(keysListed.find(keys::HashKey(second)), std::string::npos);
  // Counting '{' gives the wrapper plus one per key entry, provided no field value holds a brace.
  EXPECT_EQ(std::count(keysListed.begin(), keysListed.end(), '{'), 3) << keysListed;  // wrapper + 2

  // User names to consumer IDs.
  struct Case {
    std::string user, id;
  } cases[] = {
      {"  --Bob Smith--  ", "oidc-bob-smith"},
      {"Zo\xC3\xAB", "oidc-zo"},
      {"###", "oidc-user"},
      {"a@b.c_d", "oidc-a-b.c_d"},
      {"x--y", "oidc-x--y"},
      {"\xC4\xB0\xE2\x84\xAAX", "oidc-ikx"},  // capitals whose lower case is ASCII
      {std::string(100, 'q'), "oidc-" + std::string(80, 'q')},
      {std::string(79, 'r') + " tail", "oidc-" + std::string(79, 'r') + "-"},
  };
  // The cases trace the mapping. Outer spaces and dashes are trimmed, inner spaces and '@' become
  // '-', and '.', '_' and "--" are kept. Non-ASCII bytes are dropped unless their lower case is
  // ASCII, and a name with nothing left becomes "user". The part after "oidc-" is cut to 80
  // characters, so 79 r's plus " tail" ends in a dash.
  for (const auto& c : cases) EXPECT_EQ(issue(c.user), c.id) << c.user;

  // An existing consumer without an owner is used as it is, even when
  // disabled; the first person whose name maps to it becomes its owner.
  ASSERT_EQ(
      call("POST", "/admin/v1/consumers", R"({"id":"oidc-carol","name":"Carol K","kind":"system"})")
          .status,
      201);
  // The consumer is disabled before the matching person signs in.
  ASSERT_EQ(call("PATCH", "/admin/v1/consumers/oidc-carol", R"({"enabled":false})").status, 200);
  std::string carol;
  // The key is issued on the existing consumer, but it is refused while that consumer is disabled.
  EXPECT_EQ(issue("Carol", &carol), "oidc-carol");
  EXPECT_EQ(models(carol), 401);
  // The consumer keeps its name, kind and enabled state and only gains an owner.
  consumers = call("GET", "/admin/v1/consumers").body;
  EXPECT_NE(
      untimed(consumers).find(
          R"({"id":"oidc-carol","name":"Carol K","kind":"system","enabled":false,"created_at":"T","owner":{"issuer":")" +
          idp.issuer() + R"(","subject":"sub-Carol"}})"),
      std::string::npos)
      << consumers;
}

// One person, one personal consumer: people whose names map to the same ID
// get IDs of their own, and a person keeps theirs when their name changes.
TEST_P(AdminConsumers, OnePersonalConsumerPerPerson) {
  FakeIdP idp;
  start(oidcYaml(idp.issuer()));
  auto mint = [&](const std::string& sub, const std::string& user) -> std::string {
    auto r = call("POST", "/admin/v1/me/keys", std::nullopt,
                  idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", sub, user)));
    static const std::regex issued(
        R"re(\{"consumer_id":"([^"]*)","key":"zt_ai_[0-9a-f]{64}","label":"cli-login"\}\n)re");
    std::smatch m;
    if (r.status != 201 || !std::regex_match(r.body, m, issued)) {
      ADD_FAILURE() << sub << " " << user << ": " << r.status << " " << r.body;
      return "";
    }
    return m[1];
  };
  // The suffix is the first four characters of HashKey(issuer + "\n" + subject), so it can be
  // predicted per person.
  auto suffix = [&](const std::string& sub) {
    return keys::HashKey(idp.issuer() + "\n" + sub).substr(0, 4);
  };
  // sub-a claims oidc-jane first. "Jane" and "jane!" map to the same base id, so sub-b and sub-c
  // get ids with their own suffixes.
  EXPECT_EQ(mint("sub-a", "jane"), "oidc-jane");
  EXPECT_EQ(mint("sub-b", "Jane"), "oidc-jane-" + suffix("sub-b"));
  EXPECT_EQ(mint("sub-c", "jane!"), "oidc-jane-" + suffix("sub-c"));
  // Same people again, one of them renamed, one now called like another.
  EXPECT_EQ(mint("sub-b", "Jane"), "oidc-jane-" + suffix("sub-b"));
  // A renamed person keeps the consumer they already own. A new person, sub-d, gets the plain id
  // for the new name, because nobody owns it yet.
  EXPECT_EQ(mint("sub-a", "jane.renamed"), "oidc-jane");
  EXPECT_EQ(mint("sub-c", "jane.renamed"), "oidc-jane-" + suffix("sub-c"));
  EXPECT_EQ(mint("sub-d", "jane.renamed"), "oidc-jane.renamed");

  // oidc-jane still carries the name "jane": renaming the person does not rename the consumer.
  auto listed = call("GET", "/admin/v1/consumers").body;
  EXPECT_NE(listed.find(
                R"({"id":"oidc-jane","name":"jane","kind":"human","enabled":true,"created_at":")"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("owner":{"issuer":")" + idp.issuer() + R"(","subject":"sub-a"}})"),
            std::string::npos)
      << listed;
  // Subtracting one removes the wrapper's brace, leaving the number of key entries.
  auto keysOf = [&](const std::string& id) {
    auto body = call("GET", "/admin/v1/consumers/" + id + "/keys").body;
    return std::count(body.begin(), body.end(), '{') - 1;
  };
  // Each of sub-a, sub-b and sub-c signed in twice, so each owns exactly two keys.
  EXPECT_EQ(keysOf("oidc-jane"), 2);
  EXPECT_EQ(keysOf("oidc-jane-" + suffix("sub-b")), 2);
  EXPECT_EQ(keysOf("oidc-jane-" + suffix("sub-c")), 2);
  // Consumers made by an administrator carry no owner.
  ASSERT_EQ(call("POST", "/admin/v1/consumers", R"({"id":"ci","name":"CI"})").status, 201);
  listed = call("GET", "/admin/v1/consumers").body;
  // The ci entry is read up to its first '}', so any owner object would show up in that span.
  auto ci = listed.find(R"({"id":"ci",)");
  ASSERT_NE(ci, std::string::npos) << listed;
  EXPECT_EQ(listed.substr(ci, listed.find('}', ci) - ci).find("owner"), std::string::npos)
      << listed;
}

// Several tools of one user signing in for the first time at once: every call
// gets a key, all on one consumer.
TEST_P(AdminConsumers, SimultaneousFirstSignInsAllGetKeys) {
  FakeIdP idp;
  start(oidcYaml(idp.issuer()));
  // 6 users times 12 calls makes 72 threads, each issuing one request.
  constexpr int kUsers = 6, kCalls = 12;
  std::vector<std::string> tokens;
  for (int u = 0; u < kUsers; ++u)
    tokens.push_back(idp.mint(FakeIdP::kRSAKey, "RS256",
                              idp.claims("zanto-admin", "sub-" + std::to_string(u),
                                         "dana" + std::to_string(u) + "@example.com")));
  std::vector<HttpResult> results(kUsers * kCalls);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers * kCalls; ++i)
    threads.emplace_back([&, i] {
      // ready is a start barrier: every thread spins until all 72 have counted themselves, so the
      // requests start as close together as possible.
      ++ready;
      while (ready < kUsers * kCalls) std::this_thread::yield();
      // i % kUsers gives each user 12 calls. Each thread writes only its own results slot, so the
      // vector needs no lock.
      results[i] = call("POST", "/admin/v1/me/keys", std::nullopt, tokens[i % kUsers]);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kUsers * kCalls; ++i) {
    std::string id = "oidc-dana" + std::to_string(i % kUsers) + "-example.com";
    EXPECT_EQ(results[i].status, 201) << results[i].body;
    // rfind with position 0 is a prefix test: every call for user u names that user's single
    // consumer.
    EXPECT_EQ(results[i].body.rfind("{\"consumer_id\":\"" + id + "\",\"key\":\"zt_ai_", 0), 0u)
        << results[i].body;
  }
  for (int u = 0; u < kUsers; ++u) {
    auto listed =
        call("GET", "/admin/v1/consumers/oidc-dana" + std::to_string(u) + "-example.com/keys").body;
    // kCalls + 1 braces means the wrapper plus 12 keys: none of the simultaneous calls lost its
    // key.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '{'), kCalls + 1) << listed;
  }
}

// A quota set through the API applies to the very next client request; a PUT
// replaces the whole quota.
TEST_P(AdminConsumers, QuotaSetThroughTheAPIIsEnforcedAtOnce) {
  // The test relies on ProxyFixture's chat requests being counted against consumer alice, whose
  // quota is edited here.
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  std::string admin = f.gw->createAdminKey();
  // This local call shadows the fixture's one: it always targets alice's quota and sends no
  // Content-Type header.
  auto call = [&](const std::string& method, std::optional<std::string> body = std::nullopt) {
    HttpCall c;
    c.method = method;
    c.url = f.url("/admin/v1/consumers/alice/quota");
    c.headers = {"Authorization: Bearer " + admin};
    if (body) {
      c.body = *body;
      c.hasBody = true;
    }
    return httpDo(c);
  };
  const std::string chatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(call("GET").body, "{\"quota\":null}\n");

  // max_tokens 0 refuses the very next chat request. The unknown field is dropped and the window
  // defaults to month.
  auto set = call("PUT", R"({"max_tokens":0,"max_requests":10,"ignored":true})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(
      set.body,
      "{\"consumer_id\":\"alice\",\"window\":\"month\",\"max_tokens\":0,\"max_requests\":10}\n");
  EXPECT_EQ(call("GET").body,
            "{\"quota\":{\"consumer_id\":\"alice\",\"window\":\"month\",\"max_tokens\":0,\"max_"
            "requests\":10}}\n");
  auto refused = f.chat(chatBody);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, errBody("too_many_requests", "monthly token quota exceeded"));

  // The limit left out of the next PUT is gone; limits are stored as sent.
  set = call("PUT", R"({"max_requests":9223372036854775807,"window":"day"})");
  EXPECT_EQ(
      set.body,
      "{\"consumer_id\":\"alice\",\"window\":\"day\",\"max_requests\":9223372036854775807}\n");
  f.upstream.enqueue(
      jsonAnswer(200, chatCompletionJSON("gpt-upstream", "hi"), "/chat/completions"));
  EXPECT_EQ(f.chat(chatBody).status, 200);

  // max_requests -1 refuses at once, and null max_tokens counts as absent. Leaving out the window
  // resets it to month, so a PUT replaces the window as well.
  set = call("PUT", R"({"max_requests":-1,"max_tokens":null})");
  EXPECT_EQ(set.body, "{\"consumer_id\":\"alice\",\"window\":\"month\",\"max_requests\":-1}\n");
  refused = f.chat(chatBody);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, errBody("too_many_requests", "monthly request quota exceeded"));

  // An empty object keeps a quota row with only the window, which sets no limits, so the next chat
  // passes and the GET no longer returns null.
  EXPECT_EQ(call("PUT", "{}").body, "{\"consumer_id\":\"alice\",\"window\":\"month\"}\n");
  EXPECT_EQ(call("GET").body, "{\"quota\":{\"consumer_id\":\"alice\",\"window\":\"month\"}}\n");
  f.upstream.enqueue(
      jsonAnswer(200, chatCompletionJSON("gpt-upstream", "hi"), "/chat/completions"));
  EXPECT_EQ(f.chat(chatBody).status, 200);
}

TEST_P(AdminConsumers, IDsHoldingSlashesAreAddressedEscapedAndTextsAreBounded) {
  start();
  // The id holds a slash, so it is addressed in paths as team%2Fa.
  auto r = call("POST", "/admin/v1/consumers", R"({"id":"team/a","name":"A"})");
  ASSERT_EQ(r.status, 201) << r.body;
  r = call("PATCH", "/admin/v1/consumers/team%2Fa", R"({"name":"Renamed"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // mintKey puts its argument straight into the path, so it takes the escaped form.
  std::string key = mintKey("team%2Fa");
  EXPECT_FALSE(key.empty());
  r = call("GET", "/admin/v1/consumers/team%2Fa/keys");
  EXPECT_EQ(r.status, 200);
  // The listing shows the id unescaped.
  EXPECT_NE(r.body.find("\"consumer_id\":\"team/a\""), std::string::npos) << r.body;

  // The same rule text covers name and label, and 300 bytes exceeds its 256-byte limit.
  const std::string nameRule = "must be at most 256 bytes of UTF-8 without NUL";
  const std::string big(300, 'x');
  struct Case {
    std::string method, path, body, message;
  } cases[] = {
      {"POST", "/admin/v1/consumers", R"({"id":"b","name":")" + big + R"("})", "name " + nameRule},
      {"POST", "/admin/v1/consumers", R"({"id":"..","name":"B"})",
       "id must be 1 to 128 bytes of UTF-8 without control characters, and not \\\".\\\" or "
       "\\\"..\\\""},
      {"POST", "/admin/v1/consumers", R"({"id":"b","name":"B","project_id":"\u0000"})",
       "project_id must be 1 to 128 bytes of UTF-8 without control characters, and not \\\".\\\" "
       "or \\\"..\\\""},
      {"PATCH", "/admin/v1/consumers/team%2Fa", R"({"name":")" + big + R"("})", "name " + nameRule},
      {"POST", "/admin/v1/consumers/team%2Fa/keys", R"({"label":")" + big + R"("})",
       "label " + nameRule},
  };
  // Messages are matched as substrings; the \\\" in the expected texts match the JSON-escaped
  // quotes in the body. The cases refuse ".." as an id and a NUL control character as a
  // project_id.
  for (const auto& c : cases) {
    r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  // The refused PATCH kept the name Renamed, and the refused POST created no consumer b.
  r = call("GET", "/admin/v1/consumers");
  EXPECT_NE(r.body.find("\"name\":\"Renamed\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"id\":\"b\""), std::string::npos) << r.body;

  // Deletion also works by the escaped id, and a second delete reports 404.
  EXPECT_EQ(call("DELETE", "/admin/v1/consumers/team%2Fa").status, 204);
  EXPECT_EQ(call("DELETE", "/admin/v1/consumers/team%2Fa").status, 404);
}

// Every TEST_P runs once per driver; the postgres run is skipped in SetUp without a DSN.
INSTANTIATE_TEST_SUITE_P(Drivers, AdminConsumers, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
