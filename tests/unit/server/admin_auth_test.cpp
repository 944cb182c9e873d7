// Admin authentication inside the running server, over real sockets: a slow
// identity provider holds up only the admin request that needs new keys,
// never consumer traffic or admin keys.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "http/server.hpp"
#include "keys/keys.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "support/fake_idp.hpp"
#include "support/gateway.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace zanto::testing {
namespace {

namespace asio = boost::asio;

const std::string kInvalidBearer =
    "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid bearer token\",\"type\":"
    "\"invalid_request_error\"}}\n";

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// The gateway in this process, on SQLite (one store thread, as in production),
// with OpenID Connect against idp.
class InProcessGateway {
 public:
  explicit InProcessGateway(const FakeIdP& idp) {
    auto st = store::Open("sqlite", dir_.file("gw.db"), "");
    if (!st) throw std::runtime_error(st.error().message);
    store_ = std::move(*st);
    auto key = vault::Vault::DecodeMasterKey(kTestMasterKey);
    auto v = vault::Vault::New(*key, 1);
    if (!v) throw std::runtime_error(v.error().message);
    vault_.emplace(*v);

    config::Config cfg;
    cfg.Server.Port = 1;  // unused: the listener below takes a free port
    cfg.Store.Driver = "sqlite";
    cfg.Store.Path = dir_.file("gw.db");
    cfg.Auth.Enabled = true;
    cfg.Auth.OIDC = config::OIDCConfig{
        idp.issuer(), "zanto-admin", "", {}, config::OIDCAdmins{.AllUsers = true}};
    auto srv = server::Server::New(ioc_, *store_, *vault_, cfg);
    if (!srv) throw std::runtime_error(srv.error().message);
    server_ = std::move(*srv);
    http_ = std::make_unique<http::HttpServer>(ioc_, server_->Handler());
    if (auto s = http_->listen("127.0.0.1:0"); !s) throw std::runtime_error(s.error().message);
    http_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~InProcessGateway() {
    asio::co_spawn(ioc_, http_->shutdown(std::chrono::seconds(1)), asio::use_future).get();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    server_->stop();
    http_.reset();
    server_.reset();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + path;
  }
  store::Store& store() { return *store_; }

  std::string consumerKey() {
    auto key = keys::GenerateKey("zt_ai");
    auto c = store_->CreateConsumer(store::Consumer{"team", "Team", "human", "", true, now()});
    if (!c) throw std::runtime_error(c.error().message);
    auto k = store_->CreateConsumerKey("team", "test", keys::HashKey(*key));
    if (!k) throw std::runtime_error(k.error().message);
    // Written on the server's own connection, which the change check does
    // not see: the catalogue is read again as the admin API would.
    server_->reloadCatalogue();
    return *key;
  }
  std::string adminKey() {
    auto key = keys::GenerateKey("zt_admin");
    auto k = store_->CreateAdminKey("test", keys::HashKey(*key));
    if (!k) throw std::runtime_error(k.error().message);
    return *key;
  }

 private:
  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::optional<vault::Vault> vault_;
  asio::io_context ioc_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<http::HttpServer> http_;
  std::vector<std::thread> threads_;
};

TEST(AdminAuth, SlowKeyFetchHoldsUpNeitherConsumersNorAdminKeys) {
  FakeIdP idp;
  InProcessGateway gw(idp);
  const std::string consumerKey = gw.consumerKey();
  const std::string adminKey = gw.adminKey();
  ASSERT_EQ(idp.jwksFetches(), 1);

  // The key set fetched at start holds off refreshes for ten seconds, and the
  // server has no clock to step; wait the window out.
  std::this_thread::sleep_for(std::chrono::milliseconds(10500));

  // A key the gateway has not seen yet, behind a provider that answers slowly.
  idp.addKey("rsa-late", IdPKeyType::RSA2048);
  const std::string lateToken =
      idp.mint("rsa-late", "RS256", idp.claims("zanto-admin", "u-1", "alice"));
  // Held until released below, so "before the fetch finished" is a matter of
  // order, not of timing.
  idp.holdJWKS(std::chrono::seconds(20));

  auto admin = std::async(std::launch::async, [&] {
    return httpGet(gw.url("/admin/v1/providers"), {"Authorization: Bearer " + lateToken});
  });
  ASSERT_TRUE(eventually([&] { return idp.jwksFetches() == 2; }));

  auto models = httpGet(gw.url("/v1/models"), {"Authorization: Bearer " + consumerKey});
  EXPECT_EQ(models.status, 200) << models.body << models.error;
  auto byKey = httpGet(gw.url("/admin/v1/providers"), {"Authorization: Bearer " + adminKey});
  EXPECT_EQ(byKey.status, 200) << "an admin key is accepted: " << byKey.body;
  EXPECT_EQ(idp.jwksAnswered(), 1) << "both answered before the slow fetch finished";
  EXPECT_EQ(admin.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  idp.releaseJWKS();
  auto late = admin.get();
  EXPECT_EQ(late.status, 200) << "accepted once the keys arrived: " << late.body;
  EXPECT_EQ(idp.jwksFetches(), 2);

  // A key the provider never publishes, inside the refresh window: refused at
  // once with the usual answer, and no further fetch.
  idp.addKey("rogue", IdPKeyType::RSA2048, /*publish=*/false);
  auto rogue = httpGet(gw.url("/admin/v1/providers"),
                       {"Authorization: Bearer " +
                        idp.mint("rogue", "RS256", idp.claims("zanto-admin", "u-1", "alice"))});
  EXPECT_EQ(rogue.status, 401);
  EXPECT_EQ(rogue.body, kInvalidBearer);
  EXPECT_EQ(idp.jwksFetches(), 2);
}

}  // namespace
}  // namespace zanto::testing
