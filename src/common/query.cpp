#include "common/query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace zanto {

bool percentDecode(std::string_view s, std::string& out, bool plusAsSpace) {
  auto checked = boost::urls::make_pct_string_view(s);
  if (!checked) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  out = checked->decode(opts);
  return true;
}

QueryPairs parseQuery(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!percentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, true)) continue;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

std::string queryValue(std::string_view raw, std::string_view key) {
  for (auto& [k, v] : parseQuery(raw))
    if (k == key) return std::move(v);
  return {};
}

}  // namespace zanto
