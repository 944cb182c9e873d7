// Install and uninstall by integration ID.

#include "integrations/files.hpp"
#include "integrations/installers.hpp"

namespace zanto::integrations {

namespace {

// Linear search of Plugins() for an exact ID match; the result points into that list, and nullptr
// means no entry matched.
const Plugin* find(std::string_view id) {
  for (const auto& p : Plugins())
    if (p.info.ID == id) return &p;
  return nullptr;
}

std::string unknown(std::string_view id) {
  return "unknown plugin " + goQuote(id) + " (try: zanto-ai plugin list)";
}

}  // namespace

// Options are normalized before validation and the key check, so both see the normalized values;
// an unknown ID is reported only after both checks pass.
Result<InstallResult> Install(std::string_view id, InstallOptions opts) {
  opts.normalize();
  if (auto v = opts.validate(); !v) return std::unexpected(v.error());
  if (keyMissing(opts.APIKey))
    return fail("consumer API key is required (pass --key or let the setup script prompt)");
  const Plugin* e = find(id);
  if (!e) return fail(unknown(id));
  return e->install(opts);
}

// Takes no options, so nothing is validated; an unknown ID fails the same way as in Install.
Result<InstallResult> Uninstall(std::string_view id) {
  const Plugin* e = find(id);
  if (!e) return fail(unknown(id));
  return e->uninstall();
}

}  // namespace zanto::integrations
