#pragma once
// Error values carried up the call chain. Every failure holds the exact message
// the user will see; callers add context with wrap() the way the messages read
// ("creating provider \"x\": <cause>").

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zanto {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// "<context>: <cause>", the %w wrapping of the messages.
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  return std::unexpected<Error>(Error{std::move(m)});
}

inline Status ok() { return {}; }

}  // namespace zanto
