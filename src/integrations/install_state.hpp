#pragma once
// What an install changed in a client's file, kept so the uninstall can give
// the user's own values back. Each edited file has "<path>.zanto-state" (0600)
// beside its backups: per integration, the keys it set, the value each held
// before (absent when it had none) and a SHA-256 fingerprint of what was
// written, so the consumer key is not copied and a value the user changed
// after install is recognised and left alone.

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/integrations.hpp"

namespace zanto::integrations {

using KeyPath = std::vector<std::string>;

struct StateEntry {
  KeyPath key;
  std::optional<std::string> before;  // the earlier value's text (JSON, TOML or YAML)
  std::string wrote;                  // fingerprint of the written value's text
  // The gateway's own entry (its provider block): taken out on uninstall
  // even when the user edited it since.
  bool owned = false;
};

std::string fingerprint(std::string_view text);

class InstallState {
 public:
  static std::string pathFor(const std::string& file) { return file + ".zanto-state"; }
  // A missing or unreadable state file reads as empty.
  static InstallState load(const std::string& file);

  // Install of `id` sets key to `wrote`. A re-install keeps the value from
  // before the first install when the key still holds what that one wrote.
  void record(std::string_view id, const KeyPath& key, std::optional<std::string> current,
              std::string_view wrote, bool owned = false);
  std::vector<StateEntry> entries(std::string_view id) const;
  bool has(std::string_view id) const;
  void forget(std::string_view id);
  bool empty() const;
  // The install made the file: an uninstall that leaves it an empty object
  // removes it. Kept as long as any integration's record is.
  void markCreated() { created_ = true; }
  bool created() const { return created_; }
  // The state file's text; empty when nothing is kept (the file goes).
  std::string text() const;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  std::vector<std::pair<std::string, std::vector<StateEntry>>> byID_;
  bool created_ = false;
};

// Writes or removes the state file for `st` (0600).
Status saveState(const InstallState& st);

// JSON settings: sets the member at key (objects made on the way) and records
// it for id. Uninstall: every recorded member still holding what was written
// gets its earlier value back (or goes); objects left empty on those paths go.
void setTracked(boost::json::object& root, InstallState& st, std::string_view id,
                const KeyPath& key, boost::json::value v, bool owned = false);
bool undoTracked(boost::json::object& root, const InstallState& st, std::string_view id);
std::string valueText(const boost::json::value& v);

// The files of one install or uninstall, written together at the end: a step
// that fails leaves nothing behind, and a write that fails puts back the
// files already written and removes the backups made.
class FileChanges {
 public:
  void put(std::string path, std::string text, bool backup = true);
  void remove(std::string path);
  void state(const InstallState& st);
  // Written gets every file put or removed, Backups every backup made.
  Status commit(InstallResult& r);

 private:
  struct Change {
    std::string path, text;
    bool backup, remove, record;
  };
  std::vector<Change> changes_;
};

}  // namespace zanto::integrations
