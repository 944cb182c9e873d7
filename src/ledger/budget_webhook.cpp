#include "ledger/budget_webhook.hpp"

#include <pthread.h>

#include "common/log.hpp"
#include "httpclient/httpclient.hpp"
#include "json/json.hpp"

namespace zanto::ledger {

BudgetWebhook::BudgetWebhook(std::string url, std::string currency, WebhookOptions options)
    : url_(std::move(url)), currency_(std::move(currency)), options_(options) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "zanto-webhook");
    run();
  });
}

BudgetWebhook::~BudgetWebhook() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string BudgetWebhook::body(const BudgetNotice& n) const {
  json::Writer w;
  w.beginObject()
      .key("amount_micros")
      .int64(n.budget.AmountMicros)
      .key("currency")
      .string(currency_)
      .key("event")
      .string(n.event)
      .key("id")
      .string(n.budget.ID)
      .key("period")
      .string(n.budget.Period)
      .key("period_start")
      .string(formatRFC3339Nano(n.periodStart))
      .key("scope")
      .string(n.budget.Scope)
      .key("spent_micros")
      .int64(n.spentMicros)
      .endObject();
  return w.take();
}

void BudgetWebhook::post(const BudgetNotice& n) {
  std::string b = body(n);
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= options_.maxQueued) {
      log::error("budget webhook queue full; notice dropped", {{"notice", b}});
      return;
    }
    queue_.push_back(std::move(b));
  }
  cv_.notify_one();
}

void BudgetWebhook::run() {
  for (;;) {
    std::string b;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    auto pause = options_.firstPause;
    std::string why;
    bool sent = false;
    for (int i = 0; i < options_.attempts && !sent; ++i) {
      if (i > 0) {
        std::unique_lock lk(mu_);
        // Shutting down ends the waiting, not the notice: it is logged below.
        if (cv_.wait_for(lk, pause, [&] { return stopping_; })) break;
        pause *= 2;
      }
      httpclient::Request req;
      req.method = "POST";
      req.url = url_;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = b;
      req.timeout = options_.timeout;
      req.connectTimeout = options_.timeout;
      req.maxBody = 64 << 10;
      auto r = httpclient::perform(req);
      if (!r) {
        why = r.error().message;
      } else if (r->status >= 200 && r->status < 300) {
        sent = true;
      } else {
        why = "status " + std::to_string(r->status);
      }
    }
    if (!sent) log::error("budget webhook not delivered", {{"error", why}, {"notice", b}});
  }
}

}  // namespace zanto::ledger
