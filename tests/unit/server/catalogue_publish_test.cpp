// A published catalogue reaches every worker thread's own copy before the
// next work of that thread, and threads that are not workers read it too.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "server/catalogue.hpp"

namespace zanto::server {
namespace {

namespace asio = boost::asio;

std::shared_ptr<const CatalogueSnapshot> withModel(const std::string& id) {
  auto s = std::make_shared<CatalogueSnapshot>();
  s->models.push_back(store::Model{.ID = id});
  return s;
}

// The model the catalogue shows on the thread that runs `ioc`.
std::string seenOn(asio::io_context& ioc, const Catalogue& c) {
  std::promise<std::string> seen;
  asio::post(ioc, [&] {
    auto s = c.get();
    seen.set_value(s->models.empty() ? "" : s->models[0].ID);
  });
  return seen.get_future().get();
}

TEST(CataloguePublish, EveryWorkerSeesTheLastPublishBeforeItsNextWork) {
  constexpr int kWorkers = 3;
  asio::io_context contexts[kWorkers];
  std::vector<asio::io_context*> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) {
    workers.push_back(&c);
    guards.push_back(asio::make_work_guard(c));
  }
  Catalogue catalogue;
  catalogue.setWorkers(workers);
  catalogue.publish(withModel("first"));
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] { c.run(); });

  for (auto& c : contexts) EXPECT_EQ(seenOn(c, catalogue), "first");
  for (int i = 0; i < 50; ++i) {
    std::string id = "v" + std::to_string(i);
    catalogue.publish(withModel(id));
    for (auto& c : contexts) EXPECT_EQ(seenOn(c, catalogue), id);
    EXPECT_EQ(catalogue.get()->models[0].ID, id) << "a thread that is not a worker";
  }
  // Another catalogue on the same threads keeps its own copies.
  Catalogue other;
  other.setWorkers(workers);
  other.publish(withModel("other"));
  for (auto& c : contexts) {
    EXPECT_EQ(seenOn(c, other), "other");
    EXPECT_EQ(seenOn(c, catalogue), "v49");
  }

  guards.clear();
  for (auto& c : contexts) c.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zanto::server
