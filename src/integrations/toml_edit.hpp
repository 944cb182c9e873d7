#pragma once
// Edits of a TOML file that touch only the gateway's own keys and table: the
// file is parsed with toml++ to validate it and to find where things are,
// and the text is changed only on those lines, so every other table, key,
// comment and their order stay as the user wrote them.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zanto::integrations::tomledit {

// An error holds the parser's description and its line.
Status check(std::string_view text);
// The raw text of a root key's value ("\"gpt-5\""), when the root table sets it.
std::optional<std::string> rootValue(std::string_view text, std::string_view key);
// Sets (value as TOML text) or removes a root key. A new key goes after the
// last root key, before the first table.
Result<std::string> setRoot(std::string_view text, std::string_view key, std::string_view raw);
Result<std::string> eraseRoot(std::string_view text, std::string_view key);
// The lines of a table written as "[a.b]" (header to the next table), when
// there is one; an error when the table is defined some other way.
Result<std::optional<std::string>> section(std::string_view text, std::string_view a,
                                           std::string_view b);
// Replaces that table's lines with `lines` (header included), appends them
// when the table is missing, or removes it when `lines` is empty.
Result<std::string> setSection(std::string_view text, std::string_view a, std::string_view b,
                               std::string_view lines);

}  // namespace zanto::integrations::tomledit
