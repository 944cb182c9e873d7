#pragma once
// Percent-decoding of URL paths and query strings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanto {

// Decodes %XX escapes (either case of hex digit); with plusAsSpace, as query
// components use it, "+" is a blank. False on a broken escape ("%", "%4",
// "%zz"); out then holds nothing of use.
bool percentDecode(std::string_view s, std::string& out, bool plusAsSpace);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The decoded parameters of a query string (without its "?"), in order.
// Empty pairs, pairs holding ";" and pairs with a broken escape are skipped;
// the rest still count. A pair without "=" has an empty value.
QueryPairs parseQuery(std::string_view raw);
// The first value of the parameter; empty when absent.
std::string queryValue(std::string_view raw, std::string_view key);

}  // namespace zanto
