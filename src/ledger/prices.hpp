#pragma once
// The price book: which price a request of a model is costed at. A model's
// own price (stored, set by an administrator) wins; else the price table's
// entry for the model's upstream model ID; else the price is unknown and so
// is the cost (never zero). The table is the one built into the program
// (configs/prices.yaml) or the file named by `prices.file`, which replaces
// it whole.
//
// Thread safety: quote() may run on any thread while setModelPrices()
// publishes a new set (swapped whole); the table never changes.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "ledger/money.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

struct PriceTable {
  std::string date;    // "YYYY-MM-DD"
  std::string source;  // "built-in" or the file's path
  std::string currency;
  std::map<std::string, store::Price> models;  // by upstream model ID
};

// Reads a table in the form of configs/prices.yaml; an error names the entry.
Result<PriceTable> parsePriceTable(std::string_view yaml, std::string source);
// The table built into the program.
const PriceTable& builtInPriceTable();
// The built-in table when `file` is empty, else the file's.
Result<PriceTable> loadPriceTable(const std::string& file);

// The price a model is costed at and whose it is.
struct PriceQuote {
  std::string source;  // "model", "table" or "" (none)
  std::optional<store::Price> price;
};

class PriceBook {
 public:
  explicit PriceBook(PriceTable table = builtInPriceTable());
  const PriceTable& table() const { return table_; }
  // The models' own prices, replacing the set held.
  void setModelPrices(const std::vector<store::ModelPrice>& prices);
  PriceQuote quote(const std::string& modelID, const std::string& upstreamModelID) const;

 private:
  using Own = std::unordered_map<std::string, store::Price>;
  PriceTable table_;
  std::atomic<std::shared_ptr<const Own>> own_;
};

}  // namespace zanto::ledger
