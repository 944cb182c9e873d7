#pragma once
// Edits of a YAML settings file that touch only the gateway's own top-level
// keys: yaml-cpp validates the file and confirms where keys are; the text is
// changed only on the lines of those keys, so the user's other keys, their
// comments and their order stay.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zanto::integrations::yamledit {

// The file must be empty or a block mapping.
Status check(std::string_view text);
// The raw text after "key:" (trimmed), when the key has a one-line value.
std::optional<std::string> value(std::string_view text, std::string_view key);
// Replaces the key's lines with "key: raw", or appends that line.
Result<std::string> set(std::string_view text, std::string_view key, std::string_view raw);
Result<std::string> erase(std::string_view text, std::string_view key);
// True when the text holds nothing but comments and blank lines.
bool onlyComments(std::string_view text);

}  // namespace zanto::integrations::yamledit
