#include "login/decode.hpp"

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "common/strings.hpp"

namespace zanto::login::decode {

namespace bj = boost::json;

namespace {

const char* kindName(const bj::value& v) {
  if (v.is_string()) return "string";
  if (v.is_bool()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Error typeError(const bj::value& v, std::string_view key, std::string_view type) {
  return Error{"json: cannot unmarshal " + std::string(kindName(v)) + " into field " + quote(key) +
               " of type " + std::string(type)};
}

const bj::value* member(const bj::object& o, std::string_view key) {
  const bj::value* found = nullptr;
  if (auto it = o.find(key); it != o.end()) {
    found = &it->value();
  } else {
    for (const auto& kv : o)
      if (equalFoldASCII(kv.key(), key)) found = &kv.value();
  }
  return found && !found->is_null() ? found : nullptr;
}

Status text(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = member(o, key);
  if (!v) return ok();
  if (!v->is_string()) return std::unexpected(typeError(*v, key, "string"));
  out = std::string(v->as_string());
  return ok();
}

Status flag(const bj::object& o, std::string_view key, bool& out) {
  const bj::value* v = member(o, key);
  if (!v) return ok();
  if (!v->is_bool()) return std::unexpected(typeError(*v, key, "bool"));
  out = v->as_bool();
  return ok();
}

Status textList(const bj::object& o, std::string_view key, std::vector<std::string>& out) {
  const bj::value* v = member(o, key);
  if (!v) return ok();
  if (!v->is_array()) return std::unexpected(typeError(*v, key, "[]string"));
  std::vector<std::string> items;
  for (const auto& e : v->as_array()) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return std::unexpected(typeError(e, key, "string"));
    items.emplace_back(e.as_string());
  }
  out = std::move(items);
  return ok();
}

Status time(const bj::object& o, std::string_view key, Time& out, int& offsetSeconds) {
  const bj::value* v = member(o, key);
  if (!v) return ok();
  if (!v->is_string()) return std::unexpected(typeError(*v, key, "time"));
  const std::string_view s = v->as_string();
  std::string why;
  Time t;
  if (!parseRFC3339(s, t, &why)) return fail(why);
  int offset = 0;
  if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
    const std::string_view z = s.substr(s.size() - 5);  // hh:mm, checked by the parser
    offset = ((z[0] - '0') * 10 + (z[1] - '0')) * 3600 + ((z[3] - '0') * 10 + (z[4] - '0')) * 60;
    if (s[s.size() - 6] == '-') offset = -offset;
  }
  out = t;
  offsetSeconds = isZero(t) ? 0 : offset;
  return ok();
}

std::string formatTime(Time t, int offsetSeconds) {
  if (isZero(t) || offsetSeconds == 0) return formatRFC3339Nano(t);
  // The wall clock of that zone, then its offset in place of the "Z".
  std::string s = formatRFC3339Nano(addSaturating(t, std::chrono::seconds(offsetSeconds)));
  s.pop_back();
  const int a = std::abs(offsetSeconds) / 60;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', a / 60 % 100,
                a % 60);
  return s + zone;
}

}  // namespace zanto::login::decode
