#pragma once
// Error values carried up the call chain. Every failure holds the exact message
// the user will see; callers add context with wrap() the way the messages read
// ("creating provider \"x\": <cause>"). The code is set once, where the error
// arises, and kept through every wrap: policy (the HTTP status, whether a
// retry can help) reads the code, never the text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zanto {

enum class ErrorCode : uint8_t {
  Internal,     // nothing more is known: a fault of ours or of a peer
  NotFound,     // the record asked for does not exist
  Conflict,     // clashes with what is stored (a duplicate, a record in use)
  Invalid,      // the input itself is wrong; the same request fails again
  Unavailable,  // the database (or another service) is down, busy or out of room
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::Internal;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::Internal) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

// "<context>: <cause>", the %w wrapping of the messages; the cause's code.
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  return std::unexpected<Error>(Error{std::move(m), cause.code});
}

inline Status ok() {
  return {};
}

// The HTTP status that answers a failure of this code.
constexpr unsigned httpStatus(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound:
      return 404;
    case ErrorCode::Conflict:
      return 409;
    case ErrorCode::Invalid:
      return 400;
    case ErrorCode::Unavailable:
      return 503;
    case ErrorCode::Internal:
      break;
  }
  return 500;
}
constexpr unsigned httpStatus(const Error& e) {
  return httpStatus(e.code);
}
// For a caller that knows what a failure of its step means (a clash on
// create answers 409, a missing record named in a body 400): its status,
// unless the service was away, which answers as such.
constexpr unsigned httpStatus(const Error& e, unsigned usual) {
  return e.code == ErrorCode::Unavailable ? httpStatus(e.code) : usual;
}

// Whether the same operation may succeed later without any change: only when
// the service it needed was away or busy.
constexpr bool worthRetrying(ErrorCode code) {
  return code == ErrorCode::Unavailable;
}
constexpr bool worthRetrying(const Error& e) {
  return worthRetrying(e.code);
}

}  // namespace zanto
