// Plain functions of the store: model-ID forms, kinds, windows, the stored
// time form and placeholder conversion.

#include <vector>

#include "common/strings.hpp"
#include "store/sql_store.hpp"
#include "store/store.hpp"

namespace zanto::store {

std::string Last4OfKey(std::string_view key) {
  // Whole characters only: a cut inside one is invalid UTF-8, which
  // PostgreSQL refuses and SQLite stores as garbage. A byte that is not
  // UTF-8 counts as one character and shows as U+FFFD.
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < key.size();) {
    auto [r, n] = decodeRune(key, i);
    chars.push_back(r < 0 ? std::string_view("\xEF\xBF\xBD") : key.substr(i, n));
    i += n;
  }
  std::string out;
  for (size_t i = chars.size() > 4 ? chars.size() - 4 : 0; i < chars.size(); ++i) out += chars[i];
  return out;
}

std::string defaultCredentialID(std::string_view providerID) {
  std::string id(providerID);
  id += "-default";
  return id;
}

std::string PublicModelID(std::string_view id) {
  std::string_view t = trimSpace(id);
  if (t.empty()) return {};
  std::string lower = toLowerASCII(t);
  std::string out = "zanto/";
  if (hasPrefix(lower, "zanto/")) {
    out += trimSpace(t.substr(6));
  } else if (hasPrefix(lower, "zanto-ai/")) {
    out += trimSpace(t.substr(9));
  } else {
    out += t;
  }
  return out;
}

std::string StripModelPrefix(std::string_view id) {
  std::string_view t = trimSpace(id);
  std::string lower = toLowerASCII(t);
  if (hasPrefix(lower, "zanto/")) return std::string(trimSpace(t.substr(6)));
  if (hasPrefix(lower, "zanto-ai/")) return std::string(trimSpace(t.substr(9)));
  if (hasPrefix(lower, "zanto-") && !hasPrefix(lower, "zanto-ai"))
    return std::string(trimSpace(t.substr(6)));
  return std::string(t);
}

std::string UsageModelID(std::string_view id) {
  return StripModelPrefix(id);
}

Status ValidateConsumerKind(std::string_view kind) {
  if (kind == "human" || kind == "system" || kind == "agent") return ok();
  return fail("consumer kind " + quote(kind) + " is invalid (use human, system, or agent)");
}

std::vector<std::string> ModelNameCandidates(std::string_view name) {
  std::vector<std::string> out;
  std::string first(trimSpace(name));
  std::string second = StripModelPrefix(name);
  if (!first.empty()) out.push_back(first);
  if (!second.empty() && second != first) out.push_back(std::move(second));
  return out;
}

std::string MonthWindowStart(Time t) {
  if (isZero(t)) return "0001-01-01";
  return monthStart(t);
}

std::string nowUTC() {
  return formatRFC3339Nano(now());
}

Time parseTime(std::string_view s) {
  Time t = kZeroTime;
  if (!parseRFC3339(s, t)) return kZeroTime;
  return t;
}

std::string storedTimeOrNow(Time t) {
  return isZero(t) ? nowUTC() : formatRFC3339Nano(t);
}

std::string rebind(std::string_view dialect, std::string_view query) {
  if (dialect != "postgres") return std::string(query);
  std::string out;
  out.reserve(query.size() + 16);
  int n = 0;
  for (char c : query) {
    if (c == '?') {
      out.push_back('$');
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace zanto::store
