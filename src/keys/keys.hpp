#pragma once
// Consumer and admin key formats: "<prefix>_" + 64 hex digits of 32 random
// bytes; stored only as their SHA-256.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zanto::keys {

Result<std::string> GenerateKey(std::string_view prefix);
// SHA-256 of the key text exactly as presented, 64 lower-case hex digits.
std::string HashKey(std::string_view key);

}  // namespace zanto::keys
