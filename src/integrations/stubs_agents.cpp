// Placeholders until these integrations are built: every call says so.
// This file is deleted when the real ones land.

#include "integrations/installers.hpp"

namespace zanto::integrations {

// Returns at once, before any settings file is read or written, so callers get the error in the
// Result and no InstallResult.
Result<InstallResult> installClaudeCode(const InstallOptions& o) {
  return fail("integration not built yet");
}
// Uninstalling fails in the same way and leaves every file as it was.
Result<InstallResult> uninstallClaudeCode() {
  return fail("integration not built yet");
}
Result<InstallResult> installCodex(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallCodex() {
  return fail("integration not built yet");
}
Result<InstallResult> installAider(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallAider() {
  return fail("integration not built yet");
}
Result<InstallResult> installGoose(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallGoose() {
  return fail("integration not built yet");
}
Result<InstallResult> installOpenCode(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallOpenCode() {
  return fail("integration not built yet");
}
// Install and uninstall give the same outcome whatever options are passed.
Result<InstallResult> installAntigravity(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallAntigravity() {
  return fail("integration not built yet");
}

}  // namespace zanto::integrations
