#pragma once
// Editors' settings files are JSON with comments and trailing commas, laid out
// by hand. These read such text and change it the way the editors' own settings
// writers do: only the members that differ are rewritten, added or removed;
// every other byte (comments, blank lines, order, indentation) stays.

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zanto::integrations::jsonc {

// Parses JSON that may hold // and /* */ comments and trailing commas.
Result<boost::json::value> parse(std::string_view text);

// `text` (which parses to `from`) edited so that it parses to `to`. Members and
// list elements equal in both keep their text; new ones are written in the
// file's own indentation after the last kept member.
std::string rewrite(std::string_view text, const boost::json::value& from,
                    const boost::json::value& to);

}  // namespace zanto::integrations::jsonc
