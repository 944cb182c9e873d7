#pragma once
// Identifier rules the gateway, its store and the client integrations share.

#include <string>
#include <string_view>

namespace zanto {

// The public model ID: "zanto/" + the bare ID, whatever prefix form
// ("zanto/", "ZANTO/", "zanto-ai/") it came with; blank stays empty.
std::string PublicModelID(std::string_view id);
// The bare model ID: trimmed, without a "zanto/", "zanto-ai/" or "zanto-"
// prefix (any case; "zanto-ai" itself is a bare ID).
std::string StripModelPrefix(std::string_view id);

// Turns a display name into an identifier: trimmed, lower-cased, spaces to
// "-", only a-z, 0-9 and "-" kept; "provider" when nothing is left.
std::string slugID(std::string_view name);

}  // namespace zanto
