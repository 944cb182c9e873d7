// The operating system behind the integrations. Windows keeps its own
// commands (tasklist, taskkill, cmd /C start, rundll32); Linux reads /proc and
// signals processes itself; macOS uses pgrep, pkill and open. Commands run
// without a shell: nothing here is ever parsed by one.

#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/strings.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <cstdio>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace zanto::platform {

namespace {

std::mutex hooksMu;
Hooks hooks;

Hooks currentHooks() {
  std::lock_guard lock(hooksMu);
  return hooks;
}

bool hooked(const Hooks& h) {
  return h.processNames || h.run || h.kill;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Image names compare without case and without a ".exe" suffix.
std::string imageKey(std::string_view name) {
  std::string n = toLowerASCII(trimSpace(name));
  if (hasSuffix(n, ".exe")) n.resize(n.size() - 4);
  return n;
}

#ifndef _WIN32

// The directory in $PATH holding an executable named prog (or prog itself
// when it holds a slash). Resolved before fork so the child only execs.
std::string lookPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0 ? prog : "";
  std::string path = envOr("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return "";
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(status);
}

// Runs argv with standard streams on /dev/null. With wait, the exit status
// decides; without, the program is started in its own session (detached from
// this terminal, reparented to init) and only a failed exec is an error.
Status realRun(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return fail("exec: no command");
  std::string prog = lookPath(argv[0]);
  if (prog.empty()) return fail("exec: " + quote(argv[0]) + ": executable file not found in $PATH");
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The exec's errno comes back through a close-on-exec pipe; a clean exec
  // closes it with nothing written.
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pfd[0]);
    ::close(pfd[1]);
    return fail(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    if (!wait) {
      ::setsid();
      pid_t grand = ::fork();
      if (grand < 0) {
        int e = errno;
        (void)!::write(pfd[1], &e, sizeof e);
        ::_exit(127);
      }
      if (grand > 0) ::_exit(0);
    }
    ::execv(prog.c_str(), cargv.data());
    int e = errno;
    (void)!::write(pfd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pfd[1]);
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(pfd[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(pfd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof execErr))
    return fail("fork/exec " + prog + ": " + std::strerror(execErr));
  if (wait && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return fail(exitText(status));
  return ok();
}

#endif

#ifdef __linux__

struct Proc {
  pid_t pid;
  std::string name;
};

std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Every process with its names: the kernel's (cut to 15 bytes) and the base
// name of its argv[0], which keeps long names whole.
std::vector<Proc> procTable() {
  std::vector<Proc> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string comm = readSmall(base + "/comm");
    while (!comm.empty() && (comm.back() == '\n')) comm.pop_back();
    if (!comm.empty()) out.push_back({static_cast<pid_t>(pid), comm});
    std::string cmd = readSmall(base + "/cmdline");
    std::string arg0 = cmd.substr(0, cmd.find('\0'));
    auto slash = arg0.find_last_of('/');
    if (slash != std::string::npos) arg0 = arg0.substr(slash + 1);
    if (!arg0.empty() && arg0 != comm) out.push_back({static_cast<pid_t>(pid), arg0});
  }
  ::closedir(d);
  return out;
}

#endif

#ifdef _WIN32
Status winRun(const std::vector<std::string>& argv, bool wait) {
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  intptr_t r = _spawnvp(wait ? _P_WAIT : _P_DETACH, cargv[0], cargv.data());
  if (r == -1) return fail("exec: " + quote(argv[0]) + ": " + std::strerror(errno));
  if (wait && r != 0) return fail("exit status " + std::to_string(r));
  return ok();
}

// tasklist's output, or empty when it could not run or failed.
std::string tasklistOutput() {
  FILE* p = _popen("tasklist 2>&1", "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (_pclose(p) != 0) return {};
  return out;
}
#endif

Status runCommand(const std::vector<std::string>& argv, bool wait) {
  Hooks h = currentHooks();
  if (h.run) return h.run(argv, wait);
#ifdef _WIN32
  return winRun(argv, wait);
#else
  return realRun(argv, wait);
#endif
}

std::string joinPath(std::string a, std::string_view rel) {
#ifdef _WIN32
  constexpr char sep = '\\';
#else
  constexpr char sep = '/';
#endif
  if (!a.empty() && a.back() != '/' && a.back() != sep) a.push_back(sep);
  for (char c : rel) a.push_back(c == '/' ? sep : c);
  return a;
}

}  // namespace

void setHooks(Hooks h) {
  std::lock_guard lock(hooksMu);
  hooks = std::move(h);
}

Result<std::string> home() {
#ifdef _WIN32
  std::string h = envOr("USERPROFILE");
#else
  std::string h = envOr("HOME");
  if (h.empty()) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
      h = res->pw_dir;
  }
#endif
  if (h.empty()) return fail("cannot resolve home directory");
  return h;
}

Result<std::string> settingsPath(SettingsFile f) {
  auto h = home();
  if (!h) return std::unexpected(h.error());
  std::string appdata = envOr("APPDATA");
  if (!appdata.empty()) {
    switch (f) {
      case SettingsFile::VSCodeSettings:
        return joinPath(appdata, "Code/User/settings.json");
      case SettingsFile::VSCodeChatModels:
        return joinPath(appdata, "Code/User/chatLanguageModels.json");
      case SettingsFile::CursorSettings:
        return joinPath(appdata, "Cursor/User/settings.json");
      case SettingsFile::CursorStateDB:
        return joinPath(appdata, "Cursor/User/globalStorage/state.vscdb");
      case SettingsFile::TraeSettings:
        return joinPath(appdata, "Trae/User/settings.json");
      case SettingsFile::WindsurfSettings:
        return joinPath(appdata, "Windsurf/User/settings.json");
      case SettingsFile::ZedSettings:
        return joinPath(appdata, "Zed/settings.json");
    }
  }
#if defined(_WIN32)
  return fail("APPDATA is not set");
#else
#if defined(__APPLE__)
  std::string base = joinPath(*h, "Library/Application Support");
  std::string zedBase = joinPath(*h, ".config");
#else
  // An XDG path must be absolute to count; a relative one is ignored.
  std::string base = envOr("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') base = joinPath(*h, ".config");
  std::string zedBase = base;
#endif
  switch (f) {
    case SettingsFile::VSCodeSettings:
      return joinPath(base, "Code/User/settings.json");
    case SettingsFile::VSCodeChatModels:
      return joinPath(base, "Code/User/chatLanguageModels.json");
    case SettingsFile::CursorSettings:
      return joinPath(base, "Cursor/User/settings.json");
    case SettingsFile::CursorStateDB:
      return joinPath(base, "Cursor/User/globalStorage/state.vscdb");
    case SettingsFile::TraeSettings:
      return joinPath(base, "Trae/User/settings.json");
    case SettingsFile::WindsurfSettings:
      return joinPath(base, "Windsurf/User/settings.json");
    case SettingsFile::ZedSettings:
      return joinPath(zedBase, "zed/settings.json");
  }
  return fail("APPDATA is not set");
#endif
}

bool processRunning(std::string_view name) {
  std::string key = imageKey(name);
  if (key.empty()) return false;
  Hooks h = currentHooks();
  if (h.processNames) {
    for (const auto& n : h.processNames())
      if (imageKey(n) == key) return true;
    return false;
  }
  if (hooked(h)) return false;
#if defined(_WIN32)
  // tasklist lists image names; a plain substring match, as on that platform.
  std::string out = toLowerASCII(tasklistOutput());
  return out.find(toLowerASCII(trimSpace(name)) + ".exe") != std::string::npos;
#elif defined(__APPLE__)
  return realRun({"pgrep", "-i", "-x", key}, true).has_value();
#elif defined(__linux__)
  for (const auto& p : procTable())
    if (imageKey(p.name) == key) return true;
  return false;
#else
  return false;
#endif
}

Status killProcess(std::string_view name) {
  std::string key = imageKey(name);
  if (key.empty()) return fail("no process name given");
  Hooks h = currentHooks();
  if (h.kill) return h.kill(name);
  if (hooked(h)) return ok();
#if defined(_WIN32)
  std::string image(trimSpace(name));
  if (!hasSuffix(toLowerASCII(image), ".exe")) image += ".exe";
  return runCommand({"taskkill", "/IM", image, "/F"}, true);
#elif defined(__APPLE__)
  return realRun({"pkill", "-9", "-i", "-x", key}, true);
#elif defined(__linux__)
  int found = 0;
  int lastErr = 0;
  std::vector<pid_t> done;
  for (const auto& p : procTable()) {
    if (imageKey(p.name) != key) continue;
    if (std::find(done.begin(), done.end(), p.pid) != done.end()) continue;
    done.push_back(p.pid);
    ++found;
    // A process that ended meanwhile is as good as killed.
    if (::kill(p.pid, SIGKILL) != 0 && errno != ESRCH) lastErr = errno;
  }
  if (found == 0) return fail("no process " + quote(name) + " found");
  if (lastErr != 0) return fail("killing " + quote(name) + ": " + std::strerror(lastErr));
  return ok();
#else
  return fail("ending processes is not supported on this platform");
#endif
}

Status startApplication(std::string_view app) {
  std::string a(trimSpace(app));
  if (a.empty()) return fail("no application given");
#if defined(_WIN32)
  // "" is start's window title; without it a quoted name would become one.
  return runCommand({"cmd", "/C", "start", "", a}, false);
#elif defined(__APPLE__)
  return runCommand({"open", "-a", a}, false);
#else
  // Linux installs desktop programs under their lower-case names.
  return runCommand({a.find('/') == std::string::npos ? toLowerASCII(a) : a}, false);
#endif
}

Status openBrowser(std::string_view url) {
  std::string u(trimSpace(url));
  // Only web addresses: anything else could name a local file or program for
  // the opener to run.
  std::string lower = toLowerASCII(u);
  if (!hasPrefix(lower, "http://") && !hasPrefix(lower, "https://"))
    return fail("refusing to open " + quote(u) + ": not an http(s) URL");
#if defined(_WIN32)
  return runCommand({"rundll32", "url.dll,FileProtocolHandler", u}, false);
#elif defined(__APPLE__)
  return runCommand({"open", u}, false);
#else
  return runCommand({"xdg-open", u}, false);
#endif
}

std::string selfExePath() {
#if defined(_WIN32)
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(buf, n) : std::string();
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  char real[PATH_MAX];
  return ::realpath(buf, real) ? std::string(real) : std::string(buf);
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
#endif
}

}  // namespace zanto::platform
