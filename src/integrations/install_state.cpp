/*
 * Records, per integration, which keys an install set in a settings file and what each held
 * before, and applies and reverts those changes. `InstallState` is loaded from and written to a
 * state file beside the settings file. `setTracked` writes a JSON member and records it through
 * `record`: the previous value's compact text and a SHA-256 fingerprint of the canonical text
 * written. `undoTracked` later restores or erases each recorded member whose current value still
 * matches that fingerprint, or that is owned. `FileChanges` queues file writes and removals, and
 * `commit` applies them in order, restoring earlier files if any step fails.
 */
#include "integrations/install_state.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "integrations/files.hpp"
#include "json/json.hpp"

namespace zanto::integrations {

namespace bj = boost::json;

std::string fingerprint(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  // EVP_sha256 gives n = 32 bytes, written high nibble first as 64 lowercase hex characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

InstallState InstallState::load(const std::string& file) {
  InstallState st;
  // file_ is set before any read, so a failed load still saves to the right path.
  st.file_ = pathFor(file);
  auto text = readTextFile(st.file_);
  // An unreadable or unparsable state file gives an empty state.
  if (!text) return st;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return st;
  if (const auto* c = v->as_object().if_contains("created"); c && c->is_bool())
    st.created_ = c->as_bool();
  for (const auto& [id, list] : v->as_object()) {
    // Non-array members are skipped; this includes "created", which shares the top level with the
    // IDs.
    if (!list.is_array()) continue;
    std::vector<StateEntry> entries;
    for (const auto& e : list.as_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      StateEntry se;
      if (const auto* k = o.if_contains("key"); k && k->is_array())
        for (const auto& p : k->as_array())
          if (p.is_string()) se.key.emplace_back(p.as_string());
      if (const auto* b = o.if_contains("before"); b && b->is_string())
        se.before = std::string(b->as_string());
      if (const auto* w = o.if_contains("wrote"); w && w->is_string())
        se.wrote = std::string(w->as_string());
      if (const auto* w = o.if_contains("owned"); w && w->is_bool()) se.owned = w->as_bool();
      // Entries without a key path are dropped.
      if (!se.key.empty()) entries.push_back(std::move(se));
    }
    st.byID_.emplace_back(std::string(id), std::move(entries));
  }
  return st;
}

void InstallState::record(std::string_view id, const KeyPath& key,
                          std::optional<std::string> current, std::string_view wrote, bool owned) {
  // IDs keep their first-recorded order in byID_.
  auto it = std::find_if(byID_.begin(), byID_.end(), [&](auto& p) { return p.first == id; });
  if (it == byID_.end()) {
    byID_.emplace_back(std::string(id), std::vector<StateEntry>{});
    it = byID_.end() - 1;
  }
  StateEntry next{key, std::move(current), fingerprint(wrote), owned};
  for (auto& e : it->second) {
    if (e.key != key) continue;
    // On a re-install, the current value's fingerprint is compared with what the last install
    // wrote. On a match the key still holds this tool's value, so the earlier before is kept.
    // Example: user "a", install wrote "b"; a re-install sees "b", matches, and keeps "a".
    if (next.before && fingerprint(*next.before) == e.wrote) next.before = e.before;
    e = std::move(next);
    return;
  }
  it->second.push_back(std::move(next));
}

std::vector<StateEntry> InstallState::entries(std::string_view id) const {
  for (const auto& [k, v] : byID_)
    if (k == id) return v;
  return {};
}

bool InstallState::has(std::string_view id) const {
  for (const auto& [k, v] : byID_)
    if (k == id) return true;
  return false;
}

void InstallState::forget(std::string_view id) {
  std::erase_if(byID_, [&](auto& p) { return p.first == id; });
}

bool InstallState::empty() const {
  return byID_.empty();
}

// No IDs gives empty text even when created_ is set, so the flag goes with the last record.
std::string InstallState::text() const {
  if (byID_.empty()) return {};
  bj::object o;
  for (const auto& [id, list] : byID_) {
    bj::array a;
    for (const auto& e : list) {
      bj::object eo;
      bj::array k;
      for (const auto& p : e.key) k.emplace_back(p);
      eo["key"] = std::move(k);
      // An absent before is omitted rather than written as null, so load reads it back as absent.
      if (e.before) eo["before"] = *e.before;
      eo["wrote"] = e.wrote;
      if (e.owned) eo["owned"] = true;
      a.emplace_back(std::move(eo));
    }
    o[id] = std::move(a);
  }
  if (created_) o["created"] = true;
  return json::Indented(o, "  ") + "\n";
}

// Empty text means nothing is kept, so the state file is deleted rather than written empty.
Status saveState(const InstallState& st) {
  std::string t = st.text();
  if (t.empty()) {
    ::unlink(st.file().c_str());
    return ok();
  }
  return writeTextFile(st.file(), t, 0600);
}

std::string valueText(const bj::value& v) {
  return json::Compact(v);
}

namespace {
// The canonical text is what gets fingerprinted, in both setTracked and undoTracked.
std::string canonicalText(const bj::value& v) {
  return json::Canonical(v);
}
}  // namespace

void setTracked(bj::object& root, InstallState& st, std::string_view id, const KeyPath& key,
                bj::value v, bool owned) {
  bj::object* o = &root;
  // key must be non-empty. Each intermediate member is created or replaced with an empty object
  // when it is not one.
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    bj::value& next = (*o)[key[i]];
    if (!next.is_object()) next = bj::object();
    o = &next.as_object();
  }
  std::optional<std::string> before;
  // The earlier value is captured before the assignment below overwrites it.
  if (const auto* cur = o->if_contains(key.back())) before = valueText(*cur);
  st.record(id, key, before, canonicalText(v), owned);
  (*o)[key.back()] = std::move(v);
}

bool undoTracked(bj::object& root, const InstallState& st, std::string_view id) {
  bool changed = false;
  for (const auto& e : st.entries(id)) {
    std::vector<bj::object*> chain{&root};
    for (std::size_t i = 0; i + 1 < e.key.size(); ++i) {
      auto* next = chain.back()->if_contains(e.key[i]);
      if (!next || !next->is_object()) break;
      chain.push_back(&next->as_object());
    }
    if (chain.size() != e.key.size()) continue;
    bj::object& o = *chain.back();
    auto* cur = o.if_contains(e.key.back());
    // A member the user changed since install is left alone unless it is owned.
    if (!cur || (!e.owned && fingerprint(canonicalText(*cur)) != e.wrote)) continue;
    std::optional<bj::value> before;
    if (e.before)
      if (auto v = json::parse(*e.before)) before = std::move(*v);
    if (before)
      *cur = std::move(*before);
    else
      o.erase(e.key.back());
    changed = true;
    // Emptied parents are pruned bottom-up. For key a.b.c, an empty a.b loses "b", then an empty a
    // leaves the root. The root itself is never removed.
    for (std::size_t i = chain.size() - 1; i > 0 && chain[i]->empty(); --i)
      chain[i - 1]->erase(e.key[i - 1]);
  }
  return changed;
}

void FileChanges::put(std::string path, std::string text, bool backup) {
  // The fields are path, text, backup, remove and record; puts are recorded in Written.
  changes_.push_back({std::move(path), std::move(text), backup, false, true});
}

void FileChanges::remove(std::string path) {
  changes_.push_back({std::move(path), {}, false, true, true});
}

void FileChanges::state(const InstallState& st) {
  std::string t = st.text();
  if (t.empty()) {
    // An empty state with a file on disk queues its removal: no backup, and not recorded.
    if (fileExists(st.file())) changes_.push_back({st.file(), {}, false, true, false});
  } else {
    changes_.push_back({st.file(), std::move(t), false, false, false});
  }
}

// done keeps each applied file's earlier text; undo walks it in reverse, rewriting old contents or
// deleting new files, then deletes the backups made.
Status FileChanges::commit(InstallResult& r) {
  struct Done {
    std::string path;
    std::optional<std::string> original;
  };
  std::vector<Done> done;
  std::vector<std::string> backups;
  auto undo = [&](const Error& e) -> Status {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->original)
        (void)writeTextFile(it->path, *it->original, 0600);
      else
        ::unlink(it->path.c_str());
    }
    for (const auto& b : backups) ::unlink(b.c_str());
    return std::unexpected(e);
  };
  for (const auto& c : changes_) {
    std::optional<std::string> original;
    // The current contents are read before each change, so undo can restore them.
    if (fileExists(c.path)) {
      auto t = readTextFile(c.path);
      if (!t) return undo(t.error());
      original = std::move(*t);
    }
    if (c.backup && original) {
      auto b = backupFile(c.path);
      if (!b) return undo(b.error());
      if (!b->empty()) backups.push_back(*b);
    }
    if (c.remove) {
      if (original && ::unlink(c.path.c_str()) != 0)
        return undo(Error{"remove " + c.path + ": " + std::strerror(errno)});
      // Removing a file that is not there is skipped: not tracked for undo and not recorded.
      if (!original) continue;
    } else if (auto w = writeTextFile(c.path, c.text, 0600); !w) {
      return undo(w.error());
    }
    done.push_back({c.path, std::move(original)});
    if (c.record) r.Written.push_back(c.path);
  }
  // Backups are reported only after every change succeeded.
  r.Backups.insert(r.Backups.end(), backups.begin(), backups.end());
  return ok();
}

}  // namespace zanto::integrations
