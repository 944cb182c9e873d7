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

std::string UsageModelID(std::string_view id) {
  return StripModelPrefix(id);
}

Status ValidateConsumerKind(std::string_view kind) {
  if (kind == "human" || kind == "system" || kind == "agent") return ok();
  return fail("consumer kind " + quote(kind) + " is invalid (use human, system, or agent)",
              ErrorCode::Invalid);
}

namespace {

bool isIDText(std::string_view s) {
  if (s.empty() || s.size() > kMaxIDBytes || s == "." || s == "..") return false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;  // invalid UTF-8 reads as -1
    i += n;
  }
  return true;
}

bool isPlainText(std::string_view s, size_t maxBytes) {
  if (s.size() > maxBytes) return false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r <= 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Status ValidateFields(std::initializer_list<CheckedField> fields) {
  for (const auto& f : fields) {
    std::string name(f.name);
    switch (f.rule) {
      case FieldRule::OptionalID:
        if (f.value.empty()) break;
        [[fallthrough]];
      case FieldRule::ID:
        if (!isIDText(f.value))
          return fail(name + " must be 1 to " + std::to_string(kMaxIDBytes) +
                          " bytes of UTF-8 without control characters, and not \".\" or \"..\"",
                      ErrorCode::Invalid);
        break;
      case FieldRule::Name:
      case FieldRule::Description: {
        size_t max = f.rule == FieldRule::Name ? kMaxNameBytes : kMaxDescriptionBytes;
        if (!isPlainText(f.value, max))
          return fail(
              name + " must be at most " + std::to_string(max) + " bytes of UTF-8 without NUL",
              ErrorCode::Invalid);
        break;
      }
    }
  }
  return ok();
}

std::vector<std::string> ModelNameCandidates(std::string_view name) {
  std::vector<std::string> out;
  std::string first(trimSpace(name));
  std::string second = StripModelPrefix(name);
  if (!first.empty()) out.push_back(first);
  if (!second.empty() && second != first) out.push_back(std::move(second));
  return out;
}

Result<Model> resolveModel(const std::vector<Model>& models, std::string_view name) {
  // IDs are unique and chosen by the operator, so an exact ID wins over a
  // display name or an upstream ID that happens to be spelt the same.
  using Field = std::string Model::*;
  constexpr Field kFields[] = {&Model::ID, &Model::DisplayName, &Model::UpstreamModelID};
  Error last{"model " + quote(trimSpace(name)) + " not found"};
  for (const std::string& c : ModelNameCandidates(name)) {
    for (Field f : kFields) {
      for (const auto& m : models) {
        if (m.*f == c) return m;
      }
    }
    last = Error{"model " + quote(c) + " not found"};
  }
  return std::unexpected(std::move(last));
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
