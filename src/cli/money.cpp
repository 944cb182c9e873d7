// Commands for money: a model's own price and the budgets of consumers and
// projects. Amounts are given in currency units as decimal text ("3.00").

#include "ledger/money.hpp"

#include <iostream>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"
#include "ledger/budgets.hpp"
#include "ledger/prices.hpp"

namespace zanto::cli {
namespace {

using Args = std::vector<std::string>;

Args rest(const Args& args, size_t from) {
  return from >= args.size() ? Args{} : Args(args.begin() + static_cast<long>(from), args.end());
}

int64_t amountOrDie(const std::string& flag, const std::string& text) {
  auto v = ledger::parseMoney(text);
  if (!v) die("invalid --" + flag + ": " + v.error().message);
  return *v;
}

std::optional<int64_t> optionalAmount(const std::string& flag, const std::string& text) {
  if (text.empty()) return std::nullopt;
  return amountOrDie(flag, text);
}

std::string priceText(const store::Price& p) {
  auto opt = [](const std::optional<int64_t>& v) {
    return v ? ledger::formatMoney(*v) : std::string("-");
  };
  return "input=" + ledger::formatMoney(p.Input) + " output=" + ledger::formatMoney(p.Output) +
         " cache_read=" + opt(p.CacheRead) + " cache_write=" + opt(p.CacheWrite) +
         " cache_write_1h=" + opt(p.CacheWrite1h);
}

int priceSet(const Args& args) {
  FlagSet fs("model price set");
  auto cfg = fs.String("config", kDefaultConfigPath, "path to config file");
  auto id = fs.String("id", "", "model id");
  auto input = fs.String("input", "", "input price per million tokens (e.g. 3.00)");
  auto output = fs.String("output", "", "output price per million tokens");
  auto read = fs.String("cache-read", "", "cache read price (default: the input price)");
  auto write = fs.String("cache-write", "", "5-minute cache write price (default: input)");
  auto write1h = fs.String("cache-write-1h", "", "1-hour cache write price (default: cache write)");
  fs.ParseOrExit(args);
  if (id->empty() || input->empty() || output->empty())
    usageExit("--id, --input and --output are required\n");
  store::Price p{amountOrDie("input", *input), amountOrDie("output", *output),
                 optionalAmount("cache-read", *read), optionalAmount("cache-write", *write),
                 optionalAmount("cache-write-1h", *write1h)};
  auto rt = openRuntime(*cfg, false);
  if (auto m = rt.store->GetModel(*id); !m) die(m.error());
  if (auto st = rt.store->SetModelPrice(*id, p); !st) die(st.error());
  std::cout << "price set for model " << quote(*id) << " (" << priceText(p) << " "
            << rt.cfg.Money.Currency << " per million tokens)\n";
  rt.close();
  return 0;
}

int priceClear(const Args& args) {
  FlagSet fs("model price clear");
  auto cfg = fs.String("config", kDefaultConfigPath, "path to config file");
  auto id = fs.String("id", "", "model id");
  fs.ParseOrExit(args);
  if (id->empty()) usageExit("--id is required\n");
  auto rt = openRuntime(*cfg, false);
  if (auto m = rt.store->GetModel(*id); !m) die(m.error());
  if (auto st = rt.store->DeleteModelPrice(*id); !st && st.error().code != ErrorCode::NotFound)
    die(st.error());
  std::cout << "price cleared for model " << quote(*id) << "\n";
  rt.close();
  return 0;
}

int priceList(const Args& args) {
  FlagSet fs("model price list");
  auto cfg = fs.String("config", kDefaultConfigPath, "path to config file");
  fs.ParseOrExit(args);
  auto rt = openRuntime(*cfg, false);
  auto table = ledger::loadPriceTable(rt.cfg.Prices.File);
  if (!table) die(table.error());
  ledger::PriceBook book(std::move(*table));
  auto own = rt.store->ListModelPrices();
  if (!own) die(own.error());
  book.setModelPrices(*own);
  auto models = rt.store->ListModels();
  if (!models) die(models.error());
  std::cout << "prices per million tokens in " << rt.cfg.Money.Currency << " (table "
            << book.table().source << ", " << book.table().date << ")\n";
  for (const auto& m : *models) {
    auto q = book.quote(m.ID, m.UpstreamModelID);
    std::cout << m.ID << " (" << m.UpstreamModelID
              << "): " << (q.price ? q.source + " " + priceText(*q.price) : std::string("unknown"))
              << "\n";
  }
  rt.close();
  return 0;
}

int budgetSet(const std::string& scope, const Args& args) {
  FlagSet fs(scope + " budget set");
  auto cfg = fs.String("config", kDefaultConfigPath, "path to config file");
  auto id = fs.String("id", "", scope + " id");
  auto amount = fs.String("amount", "", "amount per period (e.g. 50.00)");
  auto period = fs.String("period", "month", "day, week (from Monday) or month, in UTC");
  auto soft = fs.Int("soft", 80, "soft threshold in percent of the amount", 1, 100);
  fs.ParseOrExit(args);
  if (id->empty() || amount->empty()) usageExit("--id and --amount are required\n");
  store::Budget b{scope, *id, amountOrDie("amount", *amount), *period, static_cast<int>(*soft)};
  if (auto st = ledger::validateBudget(b); !st) die(st.error());
  auto rt = openRuntime(*cfg, false);
  if (scope == "consumer") {
    if (auto c = rt.store->GetConsumer(*id); !c) die(c.error());
  } else {
    auto projects = rt.store->ListProjects();
    if (!projects) die(projects.error());
    bool found = false;
    for (const auto& p : *projects) found = found || p.ID == *id;
    if (!found) die("project " + quote(*id) + " does not exist");
  }
  if (auto st = rt.store->SetBudget(b); !st) die(st.error());
  std::cout << ledger::periodAdjective(b.Period) << " budget of "
            << ledger::formatMoney(b.AmountMicros) << " " << rt.cfg.Money.Currency << " set for "
            << scope << " " << quote(*id) << " (soft threshold " << b.SoftPercent << "%)\n";
  rt.close();
  return 0;
}

int budgetClear(const std::string& scope, const Args& args) {
  FlagSet fs(scope + " budget clear");
  auto cfg = fs.String("config", kDefaultConfigPath, "path to config file");
  auto id = fs.String("id", "", scope + " id");
  fs.ParseOrExit(args);
  if (id->empty()) usageExit("--id is required\n");
  auto rt = openRuntime(*cfg, false);
  if (auto st = rt.store->DeleteBudget(scope, *id); !st && st.error().code != ErrorCode::NotFound)
    die(st.error());
  std::cout << "budget cleared for " << scope << " " << quote(*id) << "\n";
  rt.close();
  return 0;
}

}  // namespace

int runModelPrice(const Args& args) {
  helpIfAsked(args, 0, "model price");
  if (!args.empty() && args[0] == "set") return priceSet(rest(args, 1));
  if (!args.empty() && args[0] == "clear") return priceClear(rest(args, 1));
  if (!args.empty() && args[0] == "list") return priceList(rest(args, 1));
  usageExit("usage: zanto-ai model price set|clear|list --config <file> ...\n");
}

int runBudget(const std::string& scope, const Args& args) {
  helpIfAsked(args, 0, scope + " budget");
  if (!args.empty() && args[0] == "set") return budgetSet(scope, rest(args, 1));
  if (!args.empty() && args[0] == "clear") return budgetClear(scope, rest(args, 1));
  usageExit("usage: zanto-ai " + scope + " budget set|clear --config <file> --id <id> ...\n");
}

}  // namespace zanto::cli
