// The credentials file: ~/.config/zanto/ai/credentials.json, owner-only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"
#include "json/json.hpp"
#include "login/decode.hpp"
#include "login/login.hpp"

namespace zanto::login {

namespace bj = boost::json;

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

// Creates dir and its missing parents, each owner-only; existing ones are
// left as they are.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return std::unexpected(osError("mkdir", dir, ENOTDIR));
  }
  if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(osError("mkdir", dir, errno));
  return ok();
}

std::string serialise(const Credentials& c) {
  json::Writer w(json::WriteOptions{.indent = "  "});
  w.beginObject();
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.key(key).string(v);
  };
  optional("gateway_url", c.GatewayURL);
  optional("v1_base_url", c.V1BaseURL);
  optional("method", c.Method);
  optional("issuer", c.Issuer);
  optional("client_id", c.ClientID);
  optional("access_token", c.AccessToken);
  optional("id_token", c.IDToken);
  optional("refresh_token", c.RefreshToken);
  w.key("bearer").string(c.Bearer);
  w.key("expires_at").string(decode::formatTime(c.ExpiresAt, c.ExpiresAtOffsetSeconds));
  optional("consumer_key", c.ConsumerKey);
  w.key("updated_at").string(decode::formatTime(c.UpdatedAt, 0));
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Result<std::string> credPath() {
  auto home = platform::home();
  if (!home) return std::unexpected(home.error());
  std::string dir = *home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/.config/zanto/ai";
  if (auto st = mkdirAll(dir); !st) return std::unexpected(st.error());
  return dir + "/credentials.json";
}

Status Save(Credentials& c) {
  c.UpdatedAt = now();
  auto path = credPath();
  if (!path) return std::unexpected(path.error());
  const std::string data = serialise(c);
  // A fresh 0600 file renamed over the old one: a file left with wider
  // permissions is not reused for secrets, and a failed write keeps the
  // previous login intact.
  std::string tmp = *path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", *path, errno));
  Status st = writeAll(fd, data, *path);
  if (st && ::fsync(fd) != 0) st = std::unexpected(osError("write", *path, errno));
  if (::close(fd) != 0 && st) st = std::unexpected(osError("close", *path, errno));
  if (st && ::rename(tmp.c_str(), path->c_str()) != 0)
    st = std::unexpected(osError("rename", *path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<Credentials> Load() {
  auto path = credPath();
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", *path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", *path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  auto tree = json::parse(data);
  if (!tree) return std::unexpected(tree.error());
  Credentials c;
  if (tree->is_null()) return c;
  if (!tree->is_object()) return std::unexpected(decode::typeError(*tree, "credentials", "object"));
  const bj::object& o = tree->as_object();
  int utcOffset = 0;
  Status st = decode::text(o, "gateway_url", c.GatewayURL);
  if (st) st = decode::text(o, "v1_base_url", c.V1BaseURL);
  if (st) st = decode::text(o, "method", c.Method);
  if (st) st = decode::text(o, "issuer", c.Issuer);
  if (st) st = decode::text(o, "client_id", c.ClientID);
  if (st) st = decode::text(o, "access_token", c.AccessToken);
  if (st) st = decode::text(o, "id_token", c.IDToken);
  if (st) st = decode::text(o, "refresh_token", c.RefreshToken);
  if (st) st = decode::text(o, "bearer", c.Bearer);
  if (st) st = decode::time(o, "expires_at", c.ExpiresAt, c.ExpiresAtOffsetSeconds);
  if (st) st = decode::text(o, "consumer_key", c.ConsumerKey);
  if (st) st = decode::time(o, "updated_at", c.UpdatedAt, utcOffset);
  if (!st) return std::unexpected(st.error());
  return c;
}

Status Clear() {
  auto path = credPath();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(osError("remove", *path, errno));
  return ok();
}

}  // namespace zanto::login
