#pragma once
// What a consumer-side admin step refused, as the caller is told it, shared
// by the consumer routes and the personal-key route.

#include <expected>
#include <string>
#include <string_view>

namespace zanto::admin::outcome {

// Consumer keys handed out by the admin API carry this prefix.
inline constexpr std::string_view kKeyPrefix = "zt_ai";

// Status 413 stands for an oversized body, answered with the shared text.
struct Failure {
  unsigned status = 500;
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> refuse(unsigned status, std::string message) {
  return std::unexpected<Failure>(Failure{status, std::move(message)});
}

}  // namespace zanto::admin::outcome
