#pragma once
// What a consumer-side admin step refused, as the caller is told it, shared
// by the consumer routes and the personal-key route.

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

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
// A failed step, answered by its error's code.
inline std::unexpected<Failure> refuse(const Error& e) {
  return refuse(httpStatus(e), e.message);
}
// A failed step whose usual failure answers `usual` (an outage still 503).
inline std::unexpected<Failure> refuse(const Error& e, unsigned usual) {
  return refuse(httpStatus(e, usual), e.message);
}

}  // namespace zanto::admin::outcome
