// Placeholders until these integrations are built: every call says so.
// This file is deleted when the real ones land.

#include "integrations/installers.hpp"

namespace zanto::integrations {

Result<InstallResult> installCursor(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallCursor() {
  return fail("integration not built yet");
}
Result<InstallResult> FixCursor(InstallOptions o, bool relaunch, std::chrono::milliseconds waitLimit) {
  return fail("integration not built yet");
}
Result<InstallOptions> LoadCursorProfile() {
  return fail("integration not built yet");
}

}  // namespace zanto::integrations
