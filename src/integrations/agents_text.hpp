#pragma once
// The exact texts the agent-CLI integrations write, and the quoting they use,
// apart from the file work so they can be checked on their own.

#include <string>
#include <string_view>

#include "integrations/integrations.hpp"

namespace zanto::integrations::agents {

inline constexpr const char* kOpenCodeSchemaURL = "https://opencode.ai/config.json";

// The base without one trailing "/v1" (exactly that, lower case).
std::string anthropicBaseURL(std::string_view base);

std::string claudeCodeEnv(const InstallOptions& o);   // ~/.config/zanto/claude-code.env
std::string codexConfig(const InstallOptions& o);     // ~/.codex/config.toml
std::string codexEnv(const InstallOptions& o);        // ~/.codex/zanto.env
std::string aiderConfig(const InstallOptions& o);     // ~/.aider.conf.yml
std::string gooseConfig(const InstallOptions& o);     // ~/.config/goose/config.yaml
std::string antigravityEnv(const InstallOptions& o);  // ~/.config/zanto/antigravity.env

// Between double quotes with \" and \\, control characters escaped (\n, \t,
// \r, else \u00XX): a TOML basic string, and the value form of the profiles.
std::string quoted(std::string_view s);
// quoted(), with $ and ` escaped too: profiles are sourced by a shell, where
// those would expand inside double quotes.
std::string shellQuoted(std::string_view s);
// A value inside a shell comment: control characters escaped as in quoted(),
// so a line feed cannot end the comment.
std::string commentText(std::string_view s);
// A YAML value: plain when it reads back as the same text, else double-quoted.
std::string yamlScalar(std::string_view s);

// "<op> <path>: <system error text>", the form of the system's own errors.
std::string osError(std::string_view op, std::string_view path, int err);

}  // namespace zanto::integrations::agents
