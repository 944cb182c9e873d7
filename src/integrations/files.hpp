#pragma once
// Helpers every integration uses: backups, JSON settings files, removal, and
// small list and value readers. Every file written here is 0600 and written
// atomically (a temporary file in the same directory, then a rename);
// directories are created with their parents at 0755.

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/integrations.hpp"

namespace zanto::integrations {

// Copies the file to "<path>.zanto-bak.<UTC YYYYMMDDTHHMMSS>" (0600) and
// returns that path; a missing file gives "" and no error. A second backup in
// the same second gets a counter suffix (".1", ".2", …): the first one, with
// the content from before the run, is never replaced.
Result<std::string> backupFile(const std::string& path);

// A missing, blank or null file reads as an empty object; a file that is not
// a JSON object fails with "parsing <path>: <parser error>".
Result<boost::json::object> readJSONMap(const std::string& path);
Result<boost::json::array> readJSONArray(const std::string& path);
// Comments and trailing commas are read (editors' settings files have them).
// A new or blank file is written with sorted keys, two-space (objects) or tab
// (top-level lists) indentation, < > & escaped, numbers through double, a
// final line feed. An existing file is edited: only members whose value
// changed are rewritten, added or removed; comments and layout stay.
std::string renderJSON(std::string_view original, const boost::json::value& v);
Status writeJSONMap(const std::string& path, const boost::json::object& o);
Status writeJSONArray(const std::string& path, const boost::json::array& a);
// Removes top-level keys; rewrites and records the file only when one was
// present. A missing file is neither created nor recorded.
Status stripJSONKeys(const std::string& path, InstallResult& result,
                     const std::vector<std::string>& keys);
// Deletes the file; records it only when the deletion succeeded.
void removedFile(const std::string& path, InstallResult& result);
// Writes text (atomically) with the given mode, creating parent directories.
Status writeTextFile(const std::string& path, std::string_view text, unsigned mode = 0600);
// Reads a whole file; a missing file is an error ("open <path>: …").
Result<std::string> readTextFile(const std::string& path);
bool fileExists(const std::string& path);

// ~/<rel>, joined with "/".
Result<std::string> homePath(std::string_view rel);

std::vector<std::string> appendUniqueString(std::vector<std::string> list, std::string_view s);
std::vector<std::string> removeString(std::vector<std::string> list, std::string_view s);
std::string asString(const boost::json::value* v);
std::vector<std::string> asStringSlice(const boost::json::value* v);
// A process with that image name runs (see platform::processRunning).
bool ideProcessRunning(std::string_view name);
// Go's %q: double quotes, backslash escapes for quote, backslash and control
// characters (env profiles and scripts).
std::string goQuote(std::string_view s);

}  // namespace zanto::integrations
