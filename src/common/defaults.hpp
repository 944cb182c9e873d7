#pragma once
// Defaults that the configuration, the store, the admin API and the command
// line must agree on.

namespace zanto {

// How many credentials a request for a model may try when nothing sets it.
inline constexpr int kDefaultFailoverAttempts = 3;

}  // namespace zanto
