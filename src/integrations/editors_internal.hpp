#pragma once
// Pieces shared by the editor integrations (editors.cpp, editors_vscode.cpp).

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/integrations.hpp"

namespace zanto::integrations::editors {

// Backs up the settings file, reads it as an object, lets `edit` change it and
// writes it back; the backup and the path are recorded in r. A file that does
// not parse is left as it was (its backup is already made).
Status mergeJSONFile(const std::string& path, InstallResult& r,
                     const std::function<void(boost::json::object&)>& edit);

// A value for a double-quoted shell assignment: the %q form, with "$" and "`"
// escaped too so sourcing the profile expands nothing.
std::string envQuote(std::string_view s);

// The three OPENAI_* export lines of the env profiles.
std::string envExports(const InstallOptions& o);

// The Copilot entries recorded under id (or, without a record, named
// like the gateway's) taken out of VS Code's files.
Status undoCopilot(InstallResult& r, std::string_view id);

// base without trailing "/" + "/chat/completions".
std::string chatCompletionsURL(std::string_view base);

}  // namespace zanto::integrations::editors
