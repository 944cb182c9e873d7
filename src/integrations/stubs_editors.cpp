// Placeholders until these integrations are built: every call says so.
// This file is deleted when the real ones land.

#include "integrations/installers.hpp"

namespace zanto::integrations {

// Returns at once, before any settings file is read or written, so callers get the error in the
// Result and no InstallResult.
Result<InstallResult> installWindsurf(const InstallOptions& o) {
  return fail("integration not built yet");
}
// Uninstalling fails in the same way and leaves every file as it was.
Result<InstallResult> uninstallWindsurf() {
  return fail("integration not built yet");
}
Result<InstallResult> installZed(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallZed() {
  return fail("integration not built yet");
}
Result<InstallResult> installVSCode(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallVSCode() {
  return fail("integration not built yet");
}
Result<InstallResult> installCopilot(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallCopilot() {
  return fail("integration not built yet");
}
// Takes an id besides the options, unlike the other installers here; the call still ends in the
// same failure.
Result<InstallResult> installContinue(const InstallOptions& o, std::string_view id) {
  return fail("integration not built yet");
}
// The id changes nothing; the uninstall fails like the rest.
Result<InstallResult> uninstallContinue(std::string_view id) {
  return fail("integration not built yet");
}
Result<InstallResult> installCline(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallCline() {
  return fail("integration not built yet");
}
Result<InstallResult> installRoo(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallRoo() {
  return fail("integration not built yet");
}
Result<InstallResult> installKilo(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallKilo() {
  return fail("integration not built yet");
}
// Install and uninstall give the same outcome whatever options are passed.
Result<InstallResult> installTrae(const InstallOptions& o) {
  return fail("integration not built yet");
}
Result<InstallResult> uninstallTrae() {
  return fail("integration not built yet");
}

}  // namespace zanto::integrations
