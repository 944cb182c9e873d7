// File helpers shared by the integrations. These files live on people's own
// machines: every write replaces the file in one rename, so an interrupted run
// never leaves a half-written settings file behind.

#include "integrations/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/strings.hpp"
#include "integrations/jsonc_edit.hpp"
#include "platform/platform.hpp"
#include "json/json.hpp"

namespace zanto::integrations {

namespace {

// The operating system's own error, worded as the caller's operation.
std::unexpected<Error> osError(std::string_view op, const std::string& path, int err) {
  // strerror's text is lowercased at its first letter, so the message reads like "open /p: no such
  // file or directory".
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return fail(std::string(op) + " " + path + ": " + m);
}

// The directory part of a path: "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Parents are created first by recursing on dirOf, and recursion stops at "", "." or "/". An
// existing non-directory fails with ENOTDIR.
Status mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return osError("mkdir", dir, ENOTDIR);
  }
  if (auto p = mkdirAll(dirOf(dir)); !p) return p;
  // EEXIST is accepted because the directory may have appeared after the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  return ok();
}

// write may take fewer bytes than asked, so the loop drops what was written and retries the rest;
// EINTR retries without progress.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// A temporary file next to `path` holding data at `mode`; the caller renames
// or links it into place. Returns the temporary file's path.
Result<std::string> writeTemp(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = dirOf(path);
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  // mkstemp replaces the six X's in place and opens the file exclusively, so tmpl then holds the
  // real name.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return osError("open", path, errno);
  // On any failure after creation, the descriptor is closed and the partial file is deleted, so
  // nothing is left behind.
  auto bail = [&](std::unexpected<Error> e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // The mode is set explicitly with fchmod, which the umask does not affect.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return bail(osError("chmod", path, errno));
  if (auto w = writeAll(fd, data, path); !w) return bail(std::unexpected(w.error()));
  // fsync runs before the rename makes the file visible, so the new name never points at data
  // still only in cache.
  if (::fsync(fd) != 0) return bail(osError("sync", path, errno));
  // After close, the descriptor is gone whether or not close failed, so only the unlink remains to
  // do.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return osError("close", path, errno);
  }
  return tmpl;
}

// A settings file kept as a symbolic link (dotfile repositories do that) is
// written through the link, so the link survives.
std::string writeTarget(const std::string& path) {
  struct stat st {};
  // Only a path that is itself a symbolic link is resolved; any lstat failure, such as a missing
  // file, keeps the path.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  // realpath follows every link to the final file. If it fails, for example on a dangling link,
  // the rename replaces the link itself.
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// UTC from gmtime_r, so the stamp does not depend on the local zone; the 15 characters fit in 32.
std::string backupStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// The writer's own layout, with a trailing line feed. renderJSON also uses it to test whether a
// file is still in this layout.
std::string writeJSONText(const boost::json::value& v, std::string_view indent) {
  json::WriteOptions o;
  o.indent = indent;
  o.escapeHTML = true;
  o.numbersAsDouble = true;
  std::string s = json::Write(v, o);
  s.push_back('\n');
  return s;
}

// Reads a file; `missing` is set (and no error returned) when it does not exist.
Result<std::string> readMaybe(const std::string& path, bool& missing) {
  // missing is reset on every call, so callers can reuse the flag.
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing; every other open error is returned.
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return osError("open", path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A missing or blank file gives a null value, which readJSONMap and readJSONArray turn into an
// empty container. Parse errors are prefixed "parsing <path>".
Result<boost::json::value> parseSettings(const std::string& path, bool& missing) {
  auto text = readMaybe(path, missing);
  if (!text) return std::unexpected(text.error());
  if (trimSpace(*text).empty()) return boost::json::value();
  auto v = jsonc::parse(*text);
  if (!v) return wrap("parsing " + path, v.error());
  return std::move(*v);
}

}  // namespace

Result<std::string> readTextFile(const std::string& path) {
  bool missing = false;
  auto r = readMaybe(path, missing);
  // readMaybe reports absence through the flag; here absence becomes the same ENOENT error an open
  // would give.
  if (r && missing) return osError("open", path, ENOENT);
  return r;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

Status writeTextFile(const std::string& path, std::string_view text, unsigned mode) {
  // The link target is written, so its directory is the one created and the rename stays beside
  // the real file.
  std::string target = writeTarget(path);
  if (auto d = mkdirAll(dirOf(target)); !d) return d;
  auto tmp = writeTemp(target, text, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // rename replaces the target in one step; if it fails, the temporary file is removed, with errno
  // saved first.
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return osError("rename", target, e);
  }
  return ok();
}

Result<std::string> backupFile(const std::string& path) {
  bool missing = false;
  auto data = readMaybe(path, missing);
  if (!data) return std::unexpected(data.error());
  // No file means no backup, reported as an empty path.
  if (missing) return std::string();
  const std::string stem = path + ".zanto-bak." + backupStamp();
  // The temporary file sits beside the backup name, so link and rename stay in one directory.
  auto tmp = writeTemp(stem, *data, 0600);
  if (!tmp) return std::unexpected(tmp.error());
  // link() never replaces an existing name: a backup from earlier in the same
  // second (the content from before the run) stays, this one takes a counter.
  for (int n = 0; n < 1000; ++n) {
    // Names are tried as stem, stem.1 … stem.999.
    std::string name = n == 0 ? stem : stem + "." + std::to_string(n);
    // The link succeeded, so the temporary name is dropped and only the backup name remains.
    if (::link(tmp->c_str(), name.c_str()) == 0) {
      ::unlink(tmp->c_str());
      return name;
    }
    if (errno == EEXIST) continue;
    // Filesystems without hard links: check, then rename.
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV) {
      struct stat st {};
      // An existing name is skipped by this check, because rename, unlike link, would replace it.
      if (::lstat(name.c_str(), &st) == 0) continue;
      // A successful rename consumes the temporary file, so there is nothing to unlink.
      if (::rename(tmp->c_str(), name.c_str()) == 0) return name;
    }
    int e = errno;
    ::unlink(tmp->c_str());
    return osError("write", name, e);
  }
  ::unlink(tmp->c_str());
  // All 1000 names were taken; the error names the stem.
  return osError("write", stem, EEXIST);
}

Result<boost::json::object> readJSONMap(const std::string& path) {
  bool missing = false;
  auto v = parseSettings(path, missing);
  if (!v) return std::unexpected(v.error());
  // A missing or blank file reads as an empty object.
  if (v->is_null()) return boost::json::object();
  if (!v->is_object()) {
    // Anything not null, array, string, bool or object is reported as "number".
    return fail("parsing " + path + ": json: cannot unmarshal " +
                (v->is_array()    ? "array"
                 : v->is_string() ? "string"
                 : v->is_bool()   ? "bool"
                                  : "number") +
                " into Go value of type map[string]interface {}");
  }
  return std::move(v->as_object());
}

Result<boost::json::array> readJSONArray(const std::string& path) {
  bool missing = false;
  auto v = parseSettings(path, missing);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return boost::json::array();
  if (!v->is_array()) {
    return fail("parsing " + path + ": json: cannot unmarshal " +
                (v->is_object()   ? "object"
                 : v->is_string() ? "string"
                 : v->is_bool()   ? "bool"
                                  : "number") +
                " into Go value of type []interface {}");
  }
  return std::move(v->as_array());
}

std::string renderJSON(std::string_view original, const boost::json::value& v) {
  // A blank original is treated as a new file.
  if (!trimSpace(original).empty()) {
    auto old = jsonc::parse(original);
    // A file still in the layout this writer gives stays in it (sorted);
    // one the user laid out is edited in place.
    if (old && old->kind() == v.kind() &&
        writeJSONText(*old, old->is_array() ? "\t" : "  ") != original)
      return jsonc::rewrite(original, *old, v);
  }
  return writeJSONText(v, v.is_array() ? "\t" : "  ");
}

namespace {
// The file's current text, when it has one, so only the changed members move.
Status writeJSONValue(const std::string& path, const boost::json::value& v) {
  bool missing = false;
  auto old = readMaybe(path, missing);
  // A file that cannot be read is rendered as a new file, as though empty.
  return writeTextFile(path, renderJSON(old ? *old : std::string(), v), 0600);
}
}  // namespace

Status writeJSONMap(const std::string& path, const boost::json::object& o) {
  return writeJSONValue(path, boost::json::value(o));
}

Status writeJSONArray(const std::string& path, const boost::json::array& a) {
  return writeJSONValue(path, boost::json::value(a));
}

Status stripJSONKeys(const std::string& path, InstallResult& result,
                     const std::vector<std::string>& keys) {
  auto o = readJSONMap(path);
  if (!o) return std::unexpected(o.error());
  // An empty result with no file on disk means nothing to strip, and no file is created.
  if (o->empty() && !fileExists(path)) return ok();
  bool removed = false;
  // erase is on the left of ||, so every key is erased even after an earlier one was found.
  for (const auto& k : keys) removed = o->erase(k) > 0 || removed;
  // Nothing removed means no write and no record.
  if (!removed) return ok();
  if (auto w = writeJSONMap(path, *o); !w) return w;
  result.Written.push_back(path);
  return ok();
}

void removedFile(const std::string& path, InstallResult& result) {
  // A failed unlink, including for a missing file, is simply not recorded.
  if (::unlink(path.c_str()) == 0) result.Written.push_back(path);
}

Result<std::string> homePath(std::string_view rel) {
  auto h = platform::home();
  if (!h) return std::unexpected(h.error());
  std::string p = *h;
  // A separator is added only when home lacks one: "/home/u" and ".cursor/x" give
  // "/home/u/.cursor/x".
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(rel);
  return p;
}

std::vector<std::string> appendUniqueString(std::vector<std::string> list, std::string_view s) {
  // The trimmed text is both compared and appended; a blank input leaves the list unchanged.
  std::string_view t = trimSpace(s);
  if (t.empty()) return list;
  for (const auto& e : list)
    if (e == t) return list;
  list.emplace_back(t);
  return list;
}

std::vector<std::string> removeString(std::vector<std::string> list, std::string_view s) {
  // Every entry equal to s is removed, with no trimming.
  std::erase(list, s);
  return list;
}

std::string asString(const boost::json::value* v) {
  // A null pointer or a non-string value gives an empty string.
  if (v && v->is_string()) return std::string(v->as_string());
  return {};
}

std::vector<std::string> asStringSlice(const boost::json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string() && !e.as_string().empty()) out.emplace_back(e.as_string());
  return out;
}

bool ideProcessRunning(std::string_view name) {
  std::string n = toLowerASCII(trimSpace(name));
  // A blank name returns false without asking the platform.
  if (n.empty()) return false;
  return platform::processRunning(n);
}

std::string goQuote(std::string_view s) {
  return quote(s);
}

}  // namespace zanto::integrations
