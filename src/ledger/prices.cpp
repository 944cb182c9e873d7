#include "ledger/prices.hpp"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "common/strings.hpp"

namespace zanto::ledger {

extern const std::string_view kBuiltInPrices;

namespace {

bool isDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

Result<PriceTable> parseTree(const YAML::Node& root, std::string source) {
  PriceTable t;
  t.source = std::move(source);
  if (!root.IsMap()) return fail("not a mapping with date and models", ErrorCode::Invalid);
  if (auto d = root["date"]; d && d.IsScalar()) t.date = d.Scalar();
  if (!isDate(t.date)) return fail("date must be YYYY-MM-DD", ErrorCode::Invalid);
  if (auto c = root["currency"]; c && c.IsScalar()) t.currency = c.Scalar();
  auto sources = root["sources"];
  auto models = root["models"];
  if (!models || !models.IsMap()) return fail("models must be a mapping", ErrorCode::Invalid);
  for (const auto& kv : models) {
    std::string id = kv.first.Scalar();
    auto entry = [&](const std::string& why) {
      return fail("model " + quote(id) + ": " + why, ErrorCode::Invalid);
    };
    if (!kv.second.IsMap()) return entry("not a mapping");
    store::Price p;
    bool hasInput = false, hasOutput = false;
    for (const auto& f : kv.second) {
      std::string key = f.first.Scalar();
      if (key == "source") {
        // Sources are named so readers can check each figure.
        std::string s = f.second.IsScalar() ? f.second.Scalar() : "";
        bool named = sources && sources.IsMap() && sources[s];
        if (s.empty() || (!named && s.find("://") == std::string::npos))
          return entry("source " + quote(s) + " is neither a named source nor an address");
        continue;
      }
      if (!f.second.IsScalar()) return entry(key + ": not an amount");
      auto amount = parseMoney(f.second.Scalar());
      if (!amount) return entry(key + ": " + amount.error().message);
      if (key == "input") {
        p.Input = *amount;
        hasInput = true;
      } else if (key == "output") {
        p.Output = *amount;
        hasOutput = true;
      } else if (key == "cache_read") {
        p.CacheRead = *amount;
      } else if (key == "cache_write") {
        p.CacheWrite = *amount;
      } else if (key == "cache_write_1h") {
        p.CacheWrite1h = *amount;
      } else {
        return entry("unknown key " + quote(key));
      }
    }
    if (!hasInput || !hasOutput) return entry("input and output are required");
    t.models[id] = p;
  }
  return t;
}

}  // namespace

Result<PriceTable> parsePriceTable(std::string_view yaml, std::string source) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
    return parseTree(root, std::move(source));
  } catch (const YAML::Exception& e) {
    return fail(e.what(), ErrorCode::Invalid);
  }
}

const PriceTable& builtInPriceTable() {
  // The build's tests parse the same text, so this cannot fail in a release.
  static const PriceTable table = [] {
    auto t = parsePriceTable(kBuiltInPrices, "built-in");
    return t ? std::move(*t) : PriceTable{"", "built-in", "USD", {}};
  }();
  return table;
}

Result<PriceTable> loadPriceTable(const std::string& file) {
  if (file.empty()) return builtInPriceTable();
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("prices file " + quote(file) + ": cannot be read", ErrorCode::Invalid);
  std::ostringstream text;
  text << in.rdbuf();
  auto t = parsePriceTable(text.str(), file);
  if (!t) return wrap("prices file " + quote(file), t.error());
  return t;
}

PriceBook::PriceBook(PriceTable table)
    : table_(std::move(table)), own_(std::make_shared<const Own>()) {}

void PriceBook::setModelPrices(const std::vector<store::ModelPrice>& prices) {
  auto own = std::make_shared<Own>();
  for (const auto& p : prices) (*own)[p.ModelID] = p.Price;
  own_.store(std::move(own));
}

PriceQuote PriceBook::quote(const std::string& modelID, const std::string& upstreamModelID) const {
  auto own = own_.load();
  if (auto it = own->find(modelID); it != own->end()) return {"model", it->second};
  if (auto it = table_.models.find(upstreamModelID); it != table_.models.end())
    return {"table", it->second};
  return {};
}

}  // namespace zanto::ledger
