// Cursor's state database (state.vscdb): its model picker and bring-your-own-
// key state live in rows of ItemTable. Cursor rewrites the file while it
// runs, so callers only come here once no Cursor process is listed, and every
// change is one transaction: a failure leaves the database as it was.
//
// Also the check for base URLs that Cursor's cloud cannot reach: Cursor sends
// custom-endpoint requests from its own servers, so a loopback or private
// gateway would break every OpenAI-family model in the editor.

#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/strings.hpp"
#include "integrations/files.hpp"
#include "integrations/installers.hpp"
#include "platform/platform.hpp"
#include "json/json.hpp"

namespace zanto::integrations {

namespace {

namespace bj = boost::json;

constexpr const char* kReactiveKey =
    "src.vs.platform.reactivestorage.browser.reactiveStorageServiceImpl.persistentStorage."
    "applicationUser";
constexpr const char* kOpenAIKeyRow = "cursorAuth/openAIKey";
constexpr const char* kOpenAISecretRow = "secret://cursorAuth/openAIKey";
// Where the override points while it is switched off: OpenAI's own API.
constexpr const char* kOpenAIPublicBase = "https://api.openai.com/v1";
// Cursor may hold the file briefly after its window closed.
constexpr int kBusyTimeoutMs = 5000;

// ---- base URL check -------------------------------------------------------

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool hostByteAllowed(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr;
}

// The host of a URL the way the common URL grammar reads it: a scheme, then
// "//" and an authority. nullopt when the text does not parse at all; ""
// when it parses without a host (an opaque "localhost:8088/v1", a path).
std::optional<std::string> urlHost(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  std::string_view rest = s;
  bool hasScheme = false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = s.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!hasPrefix(rest, "/")) {
    if (hasScheme) return std::string();  // opaque: no authority
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
    return std::string();
  }
  if (!hasPrefix(rest, "//") || (!hasScheme && hasPrefix(rest, "///"))) return std::string();

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);

  for (size_t i = 0; i < host.size(); i++) {
    unsigned char c = host[i];
    if (!hostByteAllowed(c)) return std::nullopt;
    // Escapes in a host may only spell non-ASCII bytes, or "%25" before a zone.
    if (c == '%') {
      if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
        return std::nullopt;
      if (host[i + 1] < '8' && host.substr(i, 3) != "%25") return std::nullopt;
    }
  }
  if (hasPrefix(host, "[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
    host = host.substr(0, colon);
  }
  return std::string(host);
}

bool privateIPv4(const unsigned char* a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 224 && a[1] == 0 && a[2] == 0);
}

// ---- state database -------------------------------------------------------

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::string osError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return std::string(op) + " " + path + ": " + msg;
}

// Whether the database file exists; a stat failure other than "missing" is
// an error of its own.
Result<bool> dbExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(osError("stat", path, errno));
}

// Opens an existing database for writing; never creates one.
Result<DbPtr> openDB(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// Runs one statement with text parameters to completion.
Status execSQL(sqlite3* db, const char* sql, std::initializer_list<std::string_view> args) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  StmtPtr stmt(raw);
  int i = 1;
  for (auto a : args)
    sqlite3_bind_text(raw, i++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  }
}

// The reactive-storage value; nullopt when the row is missing.
Result<std::optional<std::string>> readReactive(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = ?", -1, &raw, nullptr) !=
      SQLITE_OK)
    return fail(sqlite3_errmsg(db));
  StmtPtr stmt(raw);
  sqlite3_bind_text(raw, 1, kReactiveKey, -1, SQLITE_STATIC);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  // VS Code-family editors keep values as text in a BLOB column.
  auto* p = static_cast<const char*>(sqlite3_column_blob(raw, 0));
  int n = sqlite3_column_bytes(raw, 0);
  return std::optional<std::string>(p ? std::string(p, static_cast<size_t>(n)) : std::string());
}

Result<bj::object> parseObject(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  // Anything but an object (null included) holds no state we could patch
  // without discarding Cursor's own.
  if (!v->is_object()) return fail("expected a JSON object");
  return std::move(v->as_object());
}

// Cursor reads the storage back as it was written by a JSON encoder whose
// numbers are doubles.
std::string compactJSON(const bj::object& o) {
  json::WriteOptions opts;
  opts.numbersAsDouble = true;
  return json::Write(bj::value(o), opts);
}

// Rolls back unless committed; never throws.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status begin() {
    if (auto st = execSQL(db_, "BEGIN", {}); !st) return st;
    open_ = true;
    return ok();
  }
  Status commit() {
    if (auto st = execSQL(db_, "COMMIT", {}); !st) return st;
    open_ = false;
    return ok();
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

bj::array stringArray(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// An existing member object, or a new one in its place.
bj::object& childObject(bj::object& parent, std::string_view key) {
  bj::value& v = parent[key];
  if (!v.is_object()) v = bj::object();
  return v.as_object();
}

// Removes legacy, then adds client and bare (each once).
bj::array enabledModels(const bj::value* current, const std::string& client,
                        const std::string& bare, const std::string& legacy) {
  auto list = removeString(asStringSlice(current), legacy);
  list = appendUniqueString(std::move(list), client);
  if (!bare.empty()) list = appendUniqueString(std::move(list), bare);
  return stringArray(list);
}

void patchReactive(bj::object& state, const InstallOptions& o) {
  const std::string client = o.ClientModel();
  const std::string bare = o.BareModel();
  const std::string legacy = "zanto-" + bare;

  if (IsPrivateHTTPBaseURL(o.BaseURL)) {
    state["useOpenAIKey"] = false;
    state["openAIBaseUrl"] = kOpenAIPublicBase;
  } else {
    state["openAIBaseUrl"] = o.BaseURL;
    state["useOpenAIKey"] = true;
  }

  bj::object& ai = childObject(state, "aiSettings");
  ai["userAddedModels"] = enabledModels(ai.if_contains("userAddedModels"), client, bare, legacy);
  ai["modelOverrideEnabled"] =
      enabledModels(ai.if_contains("modelOverrideEnabled"), client, bare, legacy);
  auto disabled = asStringSlice(ai.if_contains("modelOverrideDisabled"));
  if (!disabled.empty()) {
    disabled = removeString(std::move(disabled), client);
    disabled = removeString(std::move(disabled), bare);
    disabled = removeString(std::move(disabled), legacy);
    ai["modelOverrideDisabled"] = stringArray(disabled);
  }
  ai["composerModel"] = client;

  bj::object& modelConfig = childObject(ai, "modelConfig");
  for (const char* feature : {"composer", "cmd-k", "background-composer"}) {
    bj::object& f = childObject(modelConfig, feature);
    const std::string name = asString(f.if_contains("modelName"));
    if (name.empty() || name == legacy) {  // a model the user chose stays
      f["modelName"] = client;
      f["selectedModels"] = bj::array{bj::object{{"modelId", client}, {"parameters", bj::array()}}};
    }
  }
}

}  // namespace

bool IsPrivateHTTPBaseURL(std::string_view url) {
  auto parsed = urlHost(trimSpace(url));
  if (!parsed) return true;
  std::string host = toLowerASCII(*parsed);
  if (host.empty()) return true;
  if (host == "localhost" || hasSuffix(host, ".local") || hasSuffix(host, ".internal")) return true;

  // A zone ("fe80::1%eth0", written %25 in URLs) still names a link-local address.
  std::string addr = host;
  if (auto pct = addr.find('%'); pct != std::string::npos) addr.resize(pct);
  unsigned char b[16];
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) return privateIPv4(b);
  if (inet_pton(AF_INET6, addr.c_str(), b) != 1) return false;  // a DNS name
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return privateIPv4(b + 12);
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loopback, 16) == 0) return true;
  return (b[0] & 0xfe) == 0xfc                        // fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)   // fe80::/10
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);  // link-local multicast
}

Result<std::string> patchCursorModelState(const InstallOptions& o) {
  auto path = platform::settingsPath(platform::SettingsFile::CursorStateDB);
  if (!path) return std::unexpected(path.error());
  auto exists = dbExists(*path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists)
    return fail("Cursor state DB not found at " + *path +
                " — open Cursor once, then re-run install");
  auto db = openDB(*path);
  if (!db) return std::unexpected(db.error());

  auto raw = readReactive(db->get());
  if (!raw) return std::unexpected(raw.error());
  if (!*raw)
    return fail(
        "Cursor reactive storage key missing — open Cursor Settings → Models once, then re-run");
  auto state = parseObject(**raw);
  if (!state) return wrap("parsing Cursor reactive storage", state.error());

  patchReactive(*state, o);
  const std::string value = compactJSON(*state);

  Tx tx(db->get());
  if (auto st = tx.begin(); !st) return std::unexpected(st.error());
  if (auto st =
          execSQL(db->get(), "UPDATE ItemTable SET value = ? WHERE key = ?", {value, kReactiveKey});
      !st)
    return fail("updating Cursor reactive state: " + st.error().message +
                " (is Cursor fully quit?)");
  if (!trimSpace(o.APIKey).empty()) {
    if (auto st = execSQL(db->get(), "DELETE FROM ItemTable WHERE key = ?", {kOpenAISecretRow});
        !st)
      return wrap("clearing Cursor OpenAI secret stub", st.error());
    if (auto st = execSQL(db->get(),
                          "INSERT INTO ItemTable (key, value) VALUES (?, ?) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                          {kOpenAIKeyRow, o.APIKey});
        !st)
      return wrap("writing Cursor OpenAI API key", st.error());
  }
  if (auto st = tx.commit(); !st) return std::unexpected(st.error());
  return *path;
}

Result<std::string> clearCursorBYOKState() {
  auto path = platform::settingsPath(platform::SettingsFile::CursorStateDB);
  if (!path) return std::unexpected(path.error());
  auto exists = dbExists(*path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::string();
  auto db = openDB(*path);
  if (!db) return std::unexpected(db.error());

  auto raw = readReactive(db->get());
  if (!raw) return std::unexpected(raw.error());
  std::optional<std::string> value;
  if (*raw) {
    auto state = parseObject(**raw);
    if (!state) return std::unexpected(state.error());
    (*state)["useOpenAIKey"] = false;
    (*state)["openAIBaseUrl"] = kOpenAIPublicBase;
    value = compactJSON(*state);
  }

  Tx tx(db->get());
  if (auto st = tx.begin(); !st) return std::unexpected(st.error());
  if (value) {
    if (auto st = execSQL(db->get(), "UPDATE ItemTable SET value = ? WHERE key = ?",
                          {*value, kReactiveKey});
        !st)
      return std::unexpected(st.error());
  }
  // The key rows go even without the storage row: the consumer key must not
  // outlive the uninstall in Cursor's database.
  if (auto st = execSQL(db->get(), "DELETE FROM ItemTable WHERE key = ? OR key = ?",
                        {kOpenAIKeyRow, kOpenAISecretRow});
      !st)
    return std::unexpected(st.error());
  const bool deleted = sqlite3_changes(db->get()) > 0;
  if (auto st = tx.commit(); !st) return std::unexpected(st.error());
  // Without the storage row the database counts as updated only when a key
  // row was removed.
  if (!value && !deleted) return std::string();
  return *path;
}

}  // namespace zanto::integrations
