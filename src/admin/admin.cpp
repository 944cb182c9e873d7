// The admin API's reading of request bodies.

#include "admin/admin.hpp"

#include <limits>

#include "dialects/respond.hpp"

namespace zanto::admin {

std::optional<std::string> Fields::text(std::string_view key) {
  const boost::json::value* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return bad();
  return std::string(v->get_string());
}

std::optional<bool> Fields::flag(std::string_view key) {
  const boost::json::value* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_bool()) return bad();
  return v->get_bool();
}

std::optional<int64_t> Fields::int64(std::string_view key) {
  const boost::json::value* v = present(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get_uint64());
  return bad();
}

std::optional<int> Fields::int32(std::string_view key) {
  auto n = int64(key);
  if (!n) return std::nullopt;
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return bad();
  return static_cast<int>(*n);
}

const boost::json::object* Fields::object(std::string_view key) {
  const boost::json::value* v = present(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    bad();
    return nullptr;
  }
  return &v->get_object();
}

const boost::json::value* Fields::present(std::string_view key) const {
  const boost::json::value* v = o_.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

std::nullopt_t Fields::bad() {
  ok_ = false;
  return std::nullopt;
}

}  // namespace zanto::admin
