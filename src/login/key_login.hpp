#pragma once
// The interactive pieces of the login, open to tests with their own streams.
// Not for other folders.

#include <iosfwd>
#include <string>

#include "common/error.hpp"
#include "login/login.hpp"

namespace zanto::login {

// Asks on `err` and reads one line of `in`: "sso" or "key". Without single
// sign-on it says so and gives "key" without reading.
std::string chooseMethodInteractive(const GatewayDiscovery& d, std::istream& in, std::ostream& err);
// "Consumer API key (zt_ai_…): " on `err`, then one line of `in`, trimmed; end
// of input before a line feed is an error.
Result<std::string> promptConsumerKey(std::istream& in, std::ostream& err);

}  // namespace zanto::login
