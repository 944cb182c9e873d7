#pragma once
// Reading the login's JSON documents (/auth/config, the credentials file) the
// way a lenient record decoder does: keys matched without regard to case,
// unknown keys ignored, null leaving a field as it was, a value of the wrong
// type an error naming the field.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace zanto::login::decode {

// The member for `key` (exact match first, else the last case-insensitive
// one); nullptr when absent or null.
const boost::json::value* member(const boost::json::object& o, std::string_view key);

Status text(const boost::json::object& o, std::string_view key, std::string& out);
Status flag(const boost::json::object& o, std::string_view key, bool& out);
Status textList(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);
// An RFC 3339 text; offsetSeconds receives its zone (0 for "Z").
Status time(const boost::json::object& o, std::string_view key, Time& out, int& offsetSeconds);

// "json: cannot unmarshal <kind> into field <key> of type <type>".
Error typeError(const boost::json::value& v, std::string_view key, std::string_view type);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// zone as "Z" (offset 0) or "+hh:mm"/"-hh:mm"; the zero time is always
// 0001-01-01T00:00:00Z.
std::string formatTime(Time t, int offsetSeconds);

}  // namespace zanto::login::decode
