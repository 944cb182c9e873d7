#pragma once
// Posts budget notices to the configured webhook, off the request path: one
// thread of its own sends them in order, each with a bounded number of
// tries and a doubling pause between them; what cannot be delivered is
// logged and dropped. A bounded queue keeps memory bounded.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ledger/budgets.hpp"

namespace zanto::ledger {

struct WebhookOptions {
  int attempts = 4;
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds timeout{5000};
  size_t maxQueued = 1000;
};

class BudgetWebhook {
 public:
  BudgetWebhook(std::string url, std::string currency, WebhookOptions options = {});
  ~BudgetWebhook();
  BudgetWebhook(const BudgetWebhook&) = delete;
  BudgetWebhook& operator=(const BudgetWebhook&) = delete;

  void post(const BudgetNotice& n);

 private:
  void run();
  std::string body(const BudgetNotice& n) const;

  std::string url_, currency_;
  WebhookOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zanto::ledger
