// Opening failures and the SQLite file-system cases, which need no server.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using zanto::testing::TempDir;

std::string openError(const std::string& driver, const std::string& path, const std::string& dsn) {
  auto s = Open(driver, path, dsn);
  if (s) {
    (void)(*s)->Close();
    return "";
  }
  return s.error().message;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(OpenStore, ConfigurationErrors) {
  struct Case {
    const char* driver;
    const char* path;
    const char* dsn;
    const char* want;
  };
  const Case cases[] = {
      {"SQLite", "x.db", "",
       "unsupported store driver \"SQLite\" (use \"sqlite\" or \"postgres\")"},
      {"", "x.db", "", "unsupported store driver \"\" (use \"sqlite\" or \"postgres\")"},
      {"mysql", "", "dsn", "unsupported store driver \"mysql\" (use \"sqlite\" or \"postgres\")"},
      {"sqlite", "", "postgres://x", "store.path is required when store.driver is sqlite"},
      // Checked before any connection is attempted.
      {"postgres", "x.db", "", "store.dsn is required when store.driver is postgres"},
  };
  for (const auto& c : cases) EXPECT_EQ(openError(c.driver, c.path, c.dsn), c.want) << c.driver;
}

TEST(OpenStore, PostgresDsnThatCannotBeParsed) {
  for (const char* dsn : {"host=localhost bogus_option=1", "not a dsn", "postgres://[::1"}) {
    std::string err = openError("postgres", "", dsn);
    EXPECT_TRUE(startsWith(err, "opening postgres store: ")) << dsn << ": " << err;
    EXPECT_GT(err.size(), std::string("opening postgres store: ").size()) << err;
  }
}

TEST(OpenStore, UnreachablePostgresServer) {
  // Port 1 on the loopback refuses at once.
  std::string err = openError(
      "postgres", "", "postgres://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=5");
  EXPECT_TRUE(startsWith(err, "pinging postgres store: ")) << err;
  EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;
}

TEST(OpenStore, CreatesMissingDirectoriesWithMode0755) {
  TempDir dir;
  ::umask(022);
  std::string path = dir.file("a/b/gw.db");
  ASSERT_EQ(openError("sqlite", path, ""), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(OpenStore, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string err = openError("sqlite", "gw.db", "");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(err, "");
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"gw.db"});
}

TEST(OpenStore, DirectoryPartThatIsAFile) {
  TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  std::string err = openError("sqlite", dir.file("file/sub/gw.db"), "");
  EXPECT_EQ(err, "creating store directory " + quote(dir.file("file/sub")) + ": mkdir " +
                     dir.file("file") + ": not a directory");
}

TEST(OpenStore, FileThatIsNotAnSQLiteDatabase) {
  TempDir dir;
  std::ofstream(dir.file("gw.db")) << std::string(4096, 'x');
  std::string err = openError("sqlite", dir.file("gw.db"), "");
  EXPECT_TRUE(startsWith(err, "initializing schema: ") ||
              startsWith(err, "enabling foreign keys: "))
      << err;
  EXPECT_NE(err.find("file is not a database"), std::string::npos) << err;
  // The file is left as it was.
  EXPECT_EQ(std::filesystem::file_size(dir.file("gw.db")), 4096u);
}

// Runs fn in a child process without root's override of file permissions
// (root reads and writes everything), and returns what fn returned.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out = fn();
    ssize_t w = ::write(fds[1], out.data(), out.size());
    ::_exit(w == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST(OpenStore, ReadOnlyDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("ro"));
  // The unprivileged child must reach the temp dir.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(dir.file("ro").c_str(), 0555);
  if (asUnprivileged([&] { return ::access(dir.path().c_str(), X_OK) == 0 ? "" : "no"; }) != "")
    GTEST_SKIP() << "the temp dir's parents are closed to an unprivileged user";

  std::string err =
      asUnprivileged([&] { return openError("sqlite", dir.file("ro/data/gw.db"), ""); });
  EXPECT_EQ(err, "creating store directory " + quote(dir.file("ro/data")) + ": mkdir " +
                     dir.file("ro/data") + ": permission denied");

  err = asUnprivileged([&] { return openError("sqlite", dir.file("ro/gw.db"), ""); });
  EXPECT_TRUE(startsWith(err, "opening store " + quote(dir.file("ro/gw.db")) + ": ") ||
              startsWith(err, "enabling foreign keys: ") ||
              startsWith(err, "initializing schema: "))
      << err;
  EXPECT_NE(err.find("unable to open database file"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("ro/gw.db")));
}

}  // namespace
}  // namespace zanto::store::test
