#include "cli/runtime.hpp"

#include <cstdlib>
#include <iostream>

#include "common/strings.hpp"

namespace zanto::cli {

void Runtime::close() {
  if (store) {
    (void)store->Close();
    store.reset();
  }
}

Runtime openRuntime(const std::string& configPath, bool needVault) {
  Runtime rt;
  auto cfg = config::Load(configPath);
  if (!cfg) die(cfg.error());
  rt.cfg = std::move(*cfg);
  auto st = store::Open(rt.cfg.Store.Driver, rt.cfg.Store.Path, rt.cfg.Store.DSN);
  if (!st) die(st.error());
  rt.store = std::move(*st);
  if (needVault) {
    auto v = vault::Vault::Open();
    if (!v) {
      rt.close();
      die(v.error());
    }
    rt.vault = std::move(*v);
  }
  return rt;
}

void die(const Error& err) { die(err.message); }

void die(const std::string& message) {
  std::cout.flush();
  std::cerr << "error: " << message << "\n";
  std::cerr.flush();
  std::exit(1);
}

void usageExit(const std::string& text) {
  std::cout.flush();
  std::cerr << text;
  std::cerr.flush();
  std::exit(1);
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto v = trimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace zanto::cli
