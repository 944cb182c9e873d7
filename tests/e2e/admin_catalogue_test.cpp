// The catalogue routes of the admin API through the real binary, once per
// store driver: providers with discovery against a fake upstream, credentials
// and their order, models, projects, and what the next client request sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/fake_upstream.hpp"
#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

// Builds the exact error body the gateway writes, with its trailing newline. The message goes in
// unescaped, so callers pass quotes already written as \" for JSON.
std::string errorJSON(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\",\"type\":\"invalid_request_error\"}}\n";
}

// Times as the answers write them (RFC 3339, UTC, trimmed fraction).
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)";

// Parameterized on the store driver, with each test getting its own gateway, fake upstream and
// admin key; instantiated for sqlite and postgres at the end.
class AdminCatalogue : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The postgres run needs a server named by ZANTO_TEST_PG_DSN; without it the test is skipped,
    // not failed.
    if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
      GTEST_SKIP() << "no PostgreSQL";
    gw_ = Gateway::Start(GetParam());
    ASSERT_TRUE(gw_);
    admin_ = gw_->createAdminKey();
  }

  // Every admin call carries the admin bearer token and a JSON content type.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  bool withBody = false) const {
    HttpCall c;
    c.method = method;
    c.url = gw_->url(path);
    c.headers = {"Authorization: Bearer " + admin_, "Content-Type: application/json"};
    c.body = body;
    // withBody makes even an empty string count as a body, so a POST with "" sends an empty body
    // rather than none.
    c.hasBody = withBody || !body.empty();
    return httpDo(c);
  }
  HttpResult post(const std::string& path, const std::string& body) const {
    // A POST always sends a body, so the "" refusal case tests an empty body.
    return call("POST", path, body, true);
  }
  // GET and DELETE go out without a body.
  HttpResult get(const std::string& path) const { return call("GET", path); }
  HttpResult del(const std::string& path) const { return call("DELETE", path); }

  // A provider on the fake upstream with base model `model` → "gpt-upstream".
  void createProvider(const std::string& name, const std::string& key, const std::string& model) {
    // The provider ID comes from the name, so "Up" becomes "up" and its first credential
    // "up-default", as the tests below assume.
    auto r = post("/admin/v1/providers",
                  R"({"name":")" + name + R"(","kind":"openai_compatible","base_url":")" +
                      upstream_.baseURL() + R"(","api_key":")" + key + R"(","model":{"id":")" +
                      model + R"(","upstream_model_id":"gpt-upstream"}})");
    // A failed ASSERT here ends only this helper; the calling test goes on.
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Goes through the public chat route as a consumer, so it shows what clients see of catalogue
  // changes.
  HttpResult chat(const std::string& consumerKey, const std::string& model) const {
    return httpPost(gw_->url("/v1/chat/completions"),
                    R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})",
                    {"Authorization: Bearer " + consumerKey, "Content-Type: application/json"});
  }

  // Members are destroyed in reverse order, so the gateway goes before the fake upstream it talks
  // to.
  FakeUpstream upstream_;
  std::unique_ptr<Gateway> gw_;
  std::string admin_;
};

// An empty store lists providers, models and projects as null, while the credentials route answers
// [] even for a provider that does not exist.
TEST_P(AdminCatalogue, EmptyStoreListsNullButCredentialsAsArray) {
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/admin/v1/providers", "{\"providers\":null}\n"},
      {"/admin/v1/models", "{\"models\":null}\n"},
      {"/admin/v1/projects", "{\"projects\":null}\n"},
      {"/admin/v1/providers/x/credentials", "{\"credentials\":[]}\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // The content type is expected exactly, with no charset parameter.
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.path;
  }
}

TEST_P(AdminCatalogue, ProviderLifeCycleFromDiscoveryToClientTraffic) {
  // Discovery before anything is stored: the key goes upstream, nothing stays.
  std::string discover = R"({"kind":"openai_compatible","base_url":")" + upstream_.baseURL() +
                         R"(","api_key":"sk-discover"})";
  // Discovery uses a key given in the body, before any provider exists.
  auto r = post("/admin/v1/providers/discover-models", discover);
  ASSERT_EQ(r.status, 200) << r.body;
  // The fake upstream's model list comes back in its own order, marked with source "upstream".
  EXPECT_EQ(r.body,
            "{\"models\":[{\"id\":\"gpt-4o\",\"owned_by\":\"openai\"},{\"id\":\"gpt-4o-mini\","
            "\"owned_by\":\"openai\"},{\"id\":\"text-embedding-3-small\",\"owned_by\":\"openai\"}]"
            ",\"source\":\"upstream\"}\n");
  // Exactly one upstream call, to /v1/models with the given key, and the provider list is still
  // null afterwards.
  ASSERT_EQ(upstream_.requestCount(), 1u);
  EXPECT_EQ(upstream_.requests()[0].path(), "/v1/models");
  EXPECT_EQ(upstream_.requests()[0].header("Authorization"), "Bearer sk-discover");
  EXPECT_EQ(get("/admin/v1/providers").body, "{\"providers\":null}\n");

  // Creation: slugged ID, base model enabled with 3 attempts, default credential.
  r = post(
      "/admin/v1/providers",
      R"({"name":"My OpenAI","kind":"openai_compatible","base_url":")" + upstream_.baseURL() +
          R"(","api_key":"sk-secret-1234","model":{"id":"gpt-4o","upstream_model_id":"gpt-upstream"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  // "My OpenAI" becomes the ID "my-openai"; the base model is enabled and gets 3 failover attempts
  // without being asked.
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"model":\{"id":"gpt-4o","provider_id":"my-openai",)"
                         R"("upstream_model_id":"gpt-upstream","enabled":true,)"
                         R"("failover_max_attempts":3,"created_at":")" +
                         kTime +
                         R"("\},"provider":\{"id":"my-openai","name":"My OpenAI",)"
                         R"("kind":"openai_compatible","base_url":")" +
                         upstream_.baseURL() + R"(","created_at":")" + kTime + R"("\}\}\n)")))
      << r.body;

  // Creation also made a credential "my-openai-default" with label "default" and priority 100.
  r = get("/admin/v1/providers/my-openai/credentials");
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(R"(\{"credentials":\[\{"id":"my-openai-default","provider_id":"my-openai",)"
                 R"("label":"default","last4":"1234","enabled":true,"priority":100,)"
                 R"("created_at":")" +
                 kTime + R"(","updated_at":")" + kTime + R"("\}\]\}\n)")))
      << r.body;
  // Only the last four characters of the key ("1234") appear; the rest of the key never comes
  // back.
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);

  r = get("/admin/v1/providers");
  EXPECT_TRUE(
      std::regex_match(r.body, std::regex(R"(\{"providers":\[\{"id":"my-openai",.*\}\]\}\n)")))
      << r.body;

  // The stored provider's key lists its upstream models.
  r = get("/admin/v1/providers/my-openai/upstream-models");
  // Listing upstream models for a stored provider uses that provider's stored key, as the
  // Authorization check below shows.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"source\":\"upstream\""), std::string::npos);
  EXPECT_EQ(upstream_.requests().back().header("Authorization"), "Bearer sk-secret-1234");

  // The new model serves the next client request, under the public name too.
  std::string consumer = gw_->createConsumerKey("alice");
  // Both the bare model ID and the "zanto/" prefixed name reach the same model.
  for (const std::string model : {"gpt-4o", "zanto/gpt-4o"}) {
    auto c = chat(consumer, model);
    EXPECT_EQ(c.status, 200) << model << " " << c.body;
  }
  auto sent = upstream_.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-secret-1234");
  // The client's model name is replaced by the upstream_model_id before forwarding.
  EXPECT_NE(sent.body.find("\"model\":\"gpt-upstream\""), std::string::npos) << sent.body;

  // Deleting takes its model and credentials with it; the client sees it at once.
  r = del("/admin/v1/providers/my-openai");
  // 204 with an empty body.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(get("/admin/v1/models").body, "{\"models\":null}\n");
  EXPECT_EQ(get("/admin/v1/providers/my-openai/credentials").body, "{\"credentials\":[]}\n");
  // The deleted model is refused to the client at once, with no restart.
  EXPECT_EQ(chat(consumer, "gpt-4o").status, 400);
  r = del("/admin/v1/providers/my-openai");
  EXPECT_EQ(r.status, 404);
  // A second delete finds nothing; the escaped quotes are the JSON form of the quotes in the
  // message.
  EXPECT_EQ(r.body, errorJSON("not_found", "provider \\\"my-openai\\\" does not exist"));
}

// Each refusal must carry its exact status, code and message, and none may leave anything in the
// store.
TEST_P(AdminCatalogue, RefusalsAnswerTheirStatusAndMessage) {
  createProvider("Up", "sk-up", "base");
  std::string upstream = upstream_.baseURL();
  // Every case is sent with a body when its method is POST.
  struct Case {
    std::string method, path, body, code, message;
    int status;
  } cases[] = {
      // Bodies that are not JSON objects, or carry fields of the wrong type.
      {"POST", "/admin/v1/providers", "", "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/providers", "{", "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/providers", "[1]", "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/providers", R"({"name":5})", "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/providers", R"({"name":"a","kind":"openai","api_key":"k","model":"m"})",
       "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/models",
       R"({"id":"a","provider_id":"up","upstream_model_id":"u","failover_max_attempts":1.5})",
       "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/models",
       R"({"id":"a","provider_id":"up","upstream_model_id":"u","enabled":"yes"})", "bad_request",
       "invalid json body", 400},
      {"POST", "/admin/v1/providers/up/credentials", R"({"api_key":"k","priority":"1"})",
       "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/providers/up/credentials", R"({"api_key":"k","priority":99999999999})",
       "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/projects", "nope", "bad_request", "invalid json body", 400},
      {"POST", "/admin/v1/projects/p/credentials", R"({"credential_id":[]})", "bad_request",
       "invalid json body", 400},
      {"POST", "/admin/v1/providers/discover-models", "{\"kind\":true}", "bad_request",
       "invalid json body", 400},
      // Required fields (blank is present, empty is missing).
      {"POST", "/admin/v1/providers", R"({"name":"a","kind":"openai"})", "bad_request",
       "name, kind and api_key are required", 400},
      {"POST", "/admin/v1/providers", R"({"name":"a","kind":"openai","api_key":"k"})",
       "bad_request",
       "model.id and model.upstream_model_id are required (every provider needs a base model)",
       400},
      {"POST", "/admin/v1/providers",
       R"({"name":"a","kind":"openai","api_key":"k","model":{"id":"m"}})", "bad_request",
       "model.id and model.upstream_model_id are required (every provider needs a base model)",
       400},
      {"POST", "/admin/v1/providers/discover-models", R"({"kind":"openai"})", "bad_request",
       "kind and api_key are required", 400},
      {"POST", "/admin/v1/providers/up/credentials", R"({"label":"x"})", "bad_request",
       "api_key is required", 400},
      {"POST", "/admin/v1/models", R"({"id":"a","provider_id":"up"})", "bad_request",
       "id, provider_id and upstream_model_id are required", 400},
      {"POST", "/admin/v1/projects", R"({"id":"p"})", "bad_request", "id and name are required",
       400},
      {"POST", "/admin/v1/projects/p/credentials", "{}", "bad_request", "credential_id is required",
       400},
      // Providers the upstream layer refuses.
      {"POST", "/admin/v1/providers",
       R"({"name":"a","kind":"foo","api_key":"k","model":{"id":"m","upstream_model_id":"u"}})",
       "bad_request", "provider kind \\\"foo\\\" is not supported", 400},
      {"POST", "/admin/v1/providers/discover-models",
       R"({"kind":"openai_compatible","api_key":"k"})", "bad_request",
       "provider \\\"discover\\\" (openai_compatible) requires base_url (OpenAI-compatible root, "
       "e.g. …/v1)",
       400},
      // Missing records.
      {"POST", "/admin/v1/models", R"({"id":"a","provider_id":"x","upstream_model_id":"u"})",
       "bad_request", "provider \\\"x\\\" does not exist", 400},
      {"POST", "/admin/v1/projects/p/credentials", R"({"credential_id":"nope"})", "bad_request",
       "provider credential \\\"nope\\\" does not exist", 400},
      {"POST", "/admin/v1/providers/x/credentials", "not json", "not_found",
       "provider \\\"x\\\" does not exist", 404},
      {"GET", "/admin/v1/providers/x/upstream-models", "", "not_found",
       "provider \\\"x\\\" does not exist", 404},
      {"DELETE", "/admin/v1/providers/x", "", "not_found", "provider \\\"x\\\" does not exist",
       404},
      {"DELETE", "/admin/v1/models/x", "", "not_found", "model \\\"x\\\" does not exist", 404},
      {"DELETE", "/admin/v1/providers/up/credentials/x", "", "not_found",
       "credential \\\"x\\\" does not exist", 404},
  };
  for (const auto& c : cases) {
    // POST always sends its body, even an empty one.
    auto r = call(c.method, c.path, c.body, c.method == "POST");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, errorJSON(c.code, c.message)) << c.method << " " << c.path << " " << c.body;
  }
  // Nothing was stored on the way.
  EXPECT_TRUE(std::regex_match(get("/admin/v1/providers").body,
                               std::regex(R"(\{"providers":\[\{"id":"up",[^\]]*\}\]\}\n)")));
  // Only the provider and base model made at the start remain.
  EXPECT_TRUE(std::regex_match(get("/admin/v1/models").body,
                               std::regex(R"(\{"models":\[\{"id":"base",[^\]]*\}\]\}\n)")));
  // No project was created by the refused project cases.
  EXPECT_EQ(get("/admin/v1/projects").body, "{\"projects\":null}\n");

  // No admin credential, no catalogue.
  auto r = httpGet(gw_->url("/admin/v1/providers"));
  // A request with no Authorization header at all.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, errorJSON("unauthorized", "missing bearer token"));
}

// ID collisions, a provider whose base model fails, and concurrent creations that collide.
TEST_P(AdminCatalogue, ProviderCollisionsAndAFailedBaseModel) {
  createProvider("Up", "sk-up", "shared");
  // A name that slugs to a stored ID.
  auto r = post(
      "/admin/v1/providers",
      R"({"name":" UP ","kind":"openai","api_key":"k","model":{"id":"x","upstream_model_id":"x"}})");
  // " UP " trims and lowercases to "up", which is already stored.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("creating provider \\\"up\\\""), std::string::npos) << r.body;

  // The base model's ID is taken: the provider stays, with its key.
  r = post("/admin/v1/providers",
           R"({"name":"Second","kind":"openai_compatible","base_url":")" + upstream_.baseURL() +
               R"(","api_key":"sk-second","model":{"id":"shared","upstream_model_id":"y"}})");
  // 409 even though the provider itself was stored: a failed base model does not undo the provider
  // or its credential.
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("\"message\":\"provider created but base model failed: creating model "
                        "\\\"shared\\\": "),
            std::string::npos)
      << r.body;
  EXPECT_NE(get("/admin/v1/providers").body.find("\"id\":\"second\""), std::string::npos);
  EXPECT_NE(get("/admin/v1/providers/second/credentials").body.find("\"id\":\"second-default\""),
            std::string::npos);
  // Racing creations of names that slug alike: one wins, whole; one is refused.
  std::vector<long> statuses(4);
  std::vector<std::thread> racers;
  // Four concurrent requests whose names ("Race" and "race ") all become the ID "race".
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&, i] {
      std::string name = i % 2 ? "Race" : "race ";
      statuses[i] =
          post("/admin/v1/providers", R"({"name":")" + name + R"(","kind":"openai","api_key":"k)" +
                                          std::to_string(i) + R"(","model":{"id":"race-)" +
                                          std::to_string(i) + R"(","upstream_model_id":"u"}})")
              .status;
    });
  }
  for (auto& t : racers) t.join();
  // Exactly one 201 and three 409s.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
  // The winner is complete: "race" has exactly one credential, "race-default".
  std::string raceCreds = get("/admin/v1/providers/race/credentials").body;
  EXPECT_TRUE(std::regex_match(
      raceCreds, std::regex(R"(\{"credentials":\[\{"id":"race-default",[^\]]*\}\]\}\n)")))
      << raceCreds;

  // And a model added afterwards makes it usable.
  r = post(
      "/admin/v1/models",
      R"({"id":"second-model","provider_id":"second","upstream_model_id":"y","enabled":true})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The provider that lost its base model becomes usable once a model is added, and it uses its
  // own key.
  EXPECT_EQ(chat(gw_->createConsumerKey("alice"), "second-model").status, 200);
  EXPECT_EQ(upstream_.requests().back().header("Authorization"), "Bearer sk-second");
}

// Credential IDs, defaults, ordering by priority, and deletion scoped to the owning provider.
TEST_P(AdminCatalogue, CredentialsOrderIdsAndDeletion) {
  createProvider("Up", "sk-default", "m");
  auto add = [&](const std::string& body) {
    auto r = post("/admin/v1/providers/up/credentials", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.body;
  };
  // Priorities used: default (100), 5, 0 (stored as 100) and -1.
  std::string plain = add(R"({"api_key":"sk-plain-aaaa"})");
  std::string backup = add(R"({"label":"Backup Key","api_key":"sk-backup-bbbb","priority":5})");
  std::string zero = add(R"({"label":"zero","api_key":"sk-zero-cccc","priority":0})");
  std::string first = add(R"({"label":"first","api_key":"sk-first-dddd","priority":-1})");

  // Without a label, the label is "credential" and the ID is the provider ID, the label as a slug,
  // and 19 digits.
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"(\{"id":"up-credential-\d{19}","provider_id":"up","label":"credential",)"
                        R"("last4":"aaaa","enabled":true,"priority":100,"created_at":")" +
                        kTime + R"(","updated_at":")" + kTime + R"("\}\n)")))
      << plain;
  // The label "Backup Key" becomes "backup-key" in the ID, while the label itself is kept as
  // given.
  EXPECT_TRUE(std::regex_search(backup, std::regex(R"(^\{"id":"up-backup-key-\d{19}",)")))
      << backup;
  EXPECT_NE(backup.find("\"label\":\"Backup Key\""), std::string::npos);
  EXPECT_NE(backup.find("\"priority\":5,"), std::string::npos);
  // A priority of 0 is kept as 100, and the answer says so.
  EXPECT_NE(zero.find("\"priority\":100,"), std::string::npos) << zero;

  // Collects every credential ID from the listing, in the order listed.
  auto ids = [&] {
    std::vector<std::string> out;
    std::string body = get("/admin/v1/providers/up/credentials").body;
    std::regex idRe("\"id\":\"([^\"]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), idRe), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  };
  // Takes the first "id" in a single-credential answer.
  auto idOf = [](const std::string& body) {
    std::smatch m;
    std::regex_search(body, m, std::regex("\"id\":\"([^\"]+)\""));
    return m[1].str();
  };
  // Priority order, then creation order among equals.
  std::vector<std::string> expected{idOf(first), idOf(backup), "up-default", idOf(plain),
                                    idOf(zero)};
  // -1 comes first, then 5, then the three at 100 in creation order: up-default (made with the
  // provider), plain, and zero.
  EXPECT_EQ(ids(), expected);

  // The client's next request goes to the first credential in that order.
  std::string consumer = gw_->createConsumerKey("alice");
  ASSERT_EQ(chat(consumer, "m").status, 200);
  // Lowest priority value wins: sk-first-dddd at -1.
  EXPECT_EQ(upstream_.requests().back().header("Authorization"), "Bearer sk-first-dddd");

  // A credential is deleted only through its own provider's path; through
  // another's it reads as missing and stays.
  createProvider("Other", "sk-other", "m-other");
  std::string missing =
      errorJSON("not_found", "credential \\\"" + idOf(first) + "\\\" does not exist");
  // Through another provider's path the credential reads as missing, and the list is unchanged.
  auto r = del("/admin/v1/providers/other/credentials/" + idOf(first));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, missing);
  EXPECT_EQ(ids(), expected);
  r = del("/admin/v1/providers/up/credentials/" + idOf(first));
  EXPECT_EQ(r.status, 204);
  r = del("/admin/v1/providers/up/credentials/" + idOf(first));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            errorJSON("not_found", "credential \\\"" + idOf(first) + "\\\" does not exist"));
  ASSERT_EQ(chat(consumer, "m").status, 200);
  // With -1 gone, the next request uses the priority-5 backup key.
  EXPECT_EQ(upstream_.requests().back().header("Authorization"), "Bearer sk-backup-bbbb");
}

// Upstream model listing and discovery when the upstream refuses, and when there is no credential
// to ask with.
TEST_P(AdminCatalogue, UpstreamModelListing) {
  createProvider("Up", "sk-default", "m");
  // Priority 50 puts sk-second ahead of the default credential at 100.
  auto extra =
      post("/admin/v1/providers/up/credentials", R"({"api_key":"sk-second","priority":50})");
  ASSERT_EQ(extra.status, 201);

  // Only the first credential in failover order is tried.
  upstream_.enqueue(jsonAnswer(
      401, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})", "/models"));
  auto r = get("/admin/v1/providers/up/upstream-models");
  // An upstream 401 becomes a 502 that names the URL, the status and the upstream's own code and
  // message.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, errorJSON("bad_gateway", "API key rejected by " + upstream_.baseURL() +
                                                 "/models (HTTP 401): invalid_api_key: "
                                                 "Incorrect API key"));
  // One request only: a rejected first credential is not retried with the next one.
  ASSERT_EQ(upstream_.requestCount(), 1u);
  EXPECT_EQ(upstream_.requests()[0].header("Authorization"), "Bearer sk-second");

  // Discovery with a key the upstream rejects.
  upstream_.enqueue(jsonAnswer(401, "", "/models"));
  r = post("/admin/v1/providers/discover-models", R"({"kind":"openai_compatible","base_url":")" +
                                                      upstream_.baseURL() +
                                                      R"(","api_key":"sk-bad"})");
  EXPECT_EQ(r.status, 502);
  // An empty upstream body is reported as "(empty body)".
  EXPECT_NE(r.body.find("(HTTP 401): (empty body)"), std::string::npos) << r.body;

  // With every credential disabled there is nothing to ask with.
  auto db = gw_->backend().open();
  // Opens the store directly to disable credentials, since none of the routes used in this test
  // does that.
  ASSERT_TRUE(db) << db.error().message;
  auto creds = (*db)->ListProviderCredentialsAdmin("up");
  ASSERT_TRUE(creds);
  for (const auto& c : *creds) ASSERT_TRUE((*db)->SetProviderCredentialEnabled(c.ID, false));
  r = get("/admin/v1/providers/up/upstream-models");
  // 400 with no upstream call: the request count stays at 2.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("bad_request", "no credentials configured for this provider"));
  EXPECT_EQ(upstream_.requestCount(), 2u);
  (*db)->Close();
}

TEST_P(AdminCatalogue, ModelsAreEnabledOnlyWhenAsked) {
  createProvider("Up", "sk-default", "base");
  // With enabled omitted the model is stored disabled, and failover_max_attempts 0 is answered as
  // 3.
  auto r = post(
      "/admin/v1/models",
      R"({"id":"quiet","provider_id":"up","upstream_model_id":"u-quiet","failover_max_attempts":0})");
  ASSERT_EQ(r.status, 201);
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"id":"quiet","provider_id":"up","upstream_model_id":"u-quiet",)"
                         R"("enabled":false,"failover_max_attempts":3,"created_at":")" +
                         kTime + R"("\}\n)")))
      << r.body;
  r = post(
      "/admin/v1/models",
      R"({"id":"Loud","provider_id":"up","upstream_model_id":"u-loud","display_name":"Loud <One>","enabled":true,"failover_max_attempts":2})");
  ASSERT_EQ(r.status, 201);
  EXPECT_NE(
      r.body.find(
          R"("display_name":"Loud \u003cOne\u003e","enabled":true,"failover_max_attempts":2,)"),
      std::string::npos)
      << r.body;
  // The same ID, even with other fields, is a 409.
  r = post("/admin/v1/models", R"({"id":"Loud","provider_id":"up","upstream_model_id":"other"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("creating model \\\"Loud\\\""), std::string::npos) << r.body;

  // Listing in creation order, disabled ones included.
  std::string list = get("/admin/v1/models").body;
  // The listing keeps creation order and includes the disabled model.
  auto base = list.find("\"id\":\"base\""), quiet = list.find("\"id\":\"quiet\""),
       loud = list.find("\"id\":\"Loud\"");
  ASSERT_NE(loud, std::string::npos) << list;
  EXPECT_LT(base, quiet);
  EXPECT_LT(quiet, loud);

  std::string consumer = gw_->createConsumerKey("alice");
  // A disabled model is refused to clients, while a display name works as a model name and routes
  // to its upstream_model_id.
  EXPECT_EQ(chat(consumer, "quiet").status, 400);
  EXPECT_EQ(chat(consumer, "Loud <One>").status, 200);
  EXPECT_NE(upstream_.requests().back().body.find("\"model\":\"u-loud\""), std::string::npos);
  EXPECT_EQ(del("/admin/v1/models/Loud").status, 204);
  // After deletion, the ID is refused.
  EXPECT_EQ(chat(consumer, "Loud").status, 400);
}

// Project creation, listing order, and linking credentials to projects.
TEST_P(AdminCatalogue, ProjectsAndCredentialLinks) {
  createProvider("Up", "sk-default", "m");
  auto r = post("/admin/v1/projects", R"({"id":"team","name":"Team","description":"the team"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"id":"team","name":"Team","description":"the team","created_at":")" +
                         kTime + R"("\}\n)")))
      << r.body;
  // A name of only spaces counts as given and is kept as is; with no description, the field is
  // left out of the answer.
  r = post("/admin/v1/projects", R"({"id":"bare","name":"  "})");
  ASSERT_EQ(r.status, 201);
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"id":"bare","name":"  ","created_at":"[^"]+"\}\n)")));
  r = post("/admin/v1/projects", R"({"id":"team","name":"Again"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("creating project \\\"team\\\""), std::string::npos) << r.body;
  std::string list = get("/admin/v1/projects").body;
  // Projects are listed in creation order.
  EXPECT_LT(list.find("\"id\":\"team\""), list.find("\"id\":\"bare\""));

  r = post("/admin/v1/projects/team/credentials", R"({"credential_id":"up-default"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"credential_id\":\"up-default\",\"project_id\":\"team\"}\n");
  // A duplicate link is answered 500, not 409.
  r = post("/admin/v1/projects/team/credentials", R"({"credential_id":"up-default"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("linking credential \\\"up-default\\\" to project \\\"team\\\""),
            std::string::npos)
      << r.body;
  // Linking to a project that does not exist is also a 500, and the store check below shows no
  // link was left.
  r = post("/admin/v1/projects/ghost/credentials", R"({"credential_id":"up-default"})");
  EXPECT_EQ(r.status, 500) << r.body;

  auto db = gw_->backend().open();
  ASSERT_TRUE(db);
  auto linked = (*db)->ListProjectCredentialIDs("team");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, std::vector<std::string>{"up-default"});
  auto ghost = (*db)->ListProjectCredentialIDs("ghost");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(ghost->empty());
  (*db)->Close();
}

// IDs containing "/" are reached by escaping it as %2F in the path.
TEST_P(AdminCatalogue, IDsHoldingSlashesAreAddressedEscaped) {
  createProvider("Up", "sk-default", "meta/llama-3");
  auto r = post("/admin/v1/projects", R"({"id":"../team","name":"Team"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The %2F is decoded back into the ID "../team".
  r = post("/admin/v1/projects/..%2Fteam/credentials", R"({"credential_id":"up-default"})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"credential_id\":\"up-default\",\"project_id\":\"../team\"}\n");

  // The escaped slash stays inside the segment; the plain one separates.
  EXPECT_EQ(del("/admin/v1/models/meta/llama-3").status, 404);
  // Only the escaped form reaches "meta/llama-3"; the plain path above is 404.
  r = del("/admin/v1/models/meta%2Fllama-3");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(del("/admin/v1/models/meta%2Fllama-3").status, 404);
  EXPECT_EQ(get("/admin/v1/models").body, "{\"models\":null}\n");
}

// ID rules (1 to 128 bytes, no control characters, not "." or "..") and length limits on names
// (256) and descriptions (4096).
TEST_P(AdminCatalogue, IDsThatCouldNotBeAddressedAndOversizedTextsAreRefused) {
  createProvider("Up", "sk-up", "base");
  const std::string idRule =
      " must be 1 to 128 bytes of UTF-8 without control characters, and not \\\".\\\" or "
      "\\\"..\\\"";
  const std::string nameRule = " must be at most 256 bytes of UTF-8 without NUL";
  // Each length is one past its limit: 129, 257 and 4097.
  const std::string long129(129, 'a'), long257(257, 'n'), long4097(4097, 'd');
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/admin/v1/models", R"({"id":".","provider_id":"up","upstream_model_id":"u"})",
       "id" + idRule},
      {"/admin/v1/models", R"({"id":"..","provider_id":"up","upstream_model_id":"u"})",
       "id" + idRule},
      {"/admin/v1/models", R"({"id":"a\u0000b","provider_id":"up","upstream_model_id":"u"})",
       "id" + idRule},
      {"/admin/v1/models", R"({"id":"a\nb","provider_id":"up","upstream_model_id":"u"})",
       "id" + idRule},
      {"/admin/v1/models",
       R"({"id":")" + long129 + R"(","provider_id":"up","upstream_model_id":"u"})", "id" + idRule},
      {"/admin/v1/models",
       R"({"id":"m","provider_id":"up","upstream_model_id":"u","display_name":")" + long257 +
           R"("})",
       "display_name" + nameRule},
      {"/admin/v1/providers",
       R"({"name":")" + long257 +
           R"(","kind":"openai","api_key":"k","model":{"id":"m","upstream_model_id":"u"}})",
       "name" + nameRule},
      {"/admin/v1/providers",
       R"({"name":"n","kind":"openai","api_key":"k","model":{"id":"\u0007","upstream_model_id":"u"}})",
       "model.id" + idRule},
      {"/admin/v1/providers/up/credentials", R"({"api_key":"k","label":")" + long257 + R"("})",
       "label" + nameRule},
      {"/admin/v1/projects", R"({"id":"p","name":"a\u0000"})", "name" + nameRule},
      {"/admin/v1/projects", R"({"id":"p","name":"P","description":")" + long4097 + R"("})",
       "description must be at most 4096 bytes of UTF-8 without NUL"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    // Only the start of the body is printed on failure, because some bodies are over 4 KB.
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, errorJSON("bad_request", c.message)) << c.body.substr(0, 80);
  }
  // At the limits, accepted.
  auto r = post("/admin/v1/projects", R"({"id":")" + std::string(128, 'p') + R"(","name":")" +
                                          std::string(256, 'n') + R"(","description":")" +
                                          std::string(4096, 'd') + R"("})");
  // Values exactly at each limit (128, 256 and 4096) are accepted.
  EXPECT_EQ(r.status, 201);
  // Model "m" from the refused cases was never stored.
  EXPECT_EQ(get("/admin/v1/models").body.find("\"id\":\"m\""), std::string::npos);
}

// Every AdminCatalogue test runs once per driver.
INSTANTIATE_TEST_SUITE_P(Drivers, AdminCatalogue, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
