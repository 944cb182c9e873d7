#pragma once
// Small helpers for writing bodies as JSON text in tests.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zanto::shaping::test {

inline boost::json::value val(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? std::move(*v) : boost::json::value();
}

inline boost::json::object obj(std::string_view text) {
  boost::json::value v = val(text);
  EXPECT_TRUE(v.is_object()) << text;
  return v.is_object() ? std::move(v.get_object()) : boost::json::object();
}

// The sorted compact form, for comparing trees whatever their member order.
inline std::string compact(const boost::json::value& v) {
  return json::Compact(v);
}
inline std::string compactJSON(std::string_view text) {
  return json::Compact(val(text));
}

}  // namespace zanto::shaping::test
