// The configuration reader: environment substitution, YAML decoding and
// validation on arbitrary files. Loading a file must agree with parsing its
// substituted text, and a loaded configuration answers its accessors.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "support/fuzz.hpp"

namespace config = zanto::config;
using zanto::fuzz::Input;

namespace {

const std::string& configPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/zanto-fuzz-config-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) zanto::fuzz::fail("mkstemp");
    close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Variables the seeds refer to; unset ones substitute as empty.
  setenv("ZANTO_FUZZ_PORT", "8088", 1);
  setenv("ZANTO_FUZZ_DSN", "postgres://u:p@localhost/db", 1);
  setenv("ZANTO_FUZZ_ODD", "a: b\n  c: [", 1);
  std::atexit([] { unlink(configPath().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view text = in.rest();

  if (mode & 1) {
    (void)config::ParseDuration(text);
    return 0;
  }

  const std::string expanded = config::ExpandEnv(text);
  auto parsed = config::Parse(expanded, "fuzz.yaml");
  {
    std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto loaded = config::Load(configPath());
  ZANTO_FUZZ_CHECK(parsed.has_value() == loaded.has_value(),
                   parsed ? loaded.error().message : parsed.error().message);
  if (!loaded) return 0;
  if (loaded->Validate()) {
    (void)loaded->Addr();
    (void)loaded->PublicBaseURL();
    (void)loaded->V1BaseURL();
    (void)loaded->Discovery();
    (void)loaded->Proxy.MaxAttempts();
  }
  return 0;
}
