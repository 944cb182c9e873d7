/*
 * Decides whether a verified token's claims make the user an administrator under the OIDC admins
 * settings. The checks run in order: all_users, listed subjects, listed emails matched trimmed and
 * case-insensitively unless the email is flagged unverified, then the configured groups claim.
 */
#include "authn/roles.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/strings.hpp"

namespace zanto::authn {

namespace bj = boost::json;

namespace {

std::string textClaim(const bj::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Some providers write the flag as a text.
bool saysUnverified(const bj::object& claims) {
  auto* v = claims.if_contains("email_verified");
  if (!v) return false;
  if (v->is_bool()) return !v->get_bool();
  // For example, " FALSE " counts as unverified; any other text, such as "no", does not.
  if (v->is_string()) return toLowerASCII(trimSpace(v->get_string())) == "false";
  return false;
}

bool listed(const std::vector<std::string>& list, std::string_view want) {
  // An empty claim never matches, even against a blank entry that trims to empty.
  if (want.empty()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return trimSpace(s) == want; });
}

bool inGroups(const config::OIDCConfig& cfg, const bj::object& claims) {
  const auto& groups = cfg.Admins->Groups;
  if (groups.empty()) return false;
  // The claim name defaults to "groups" when GroupsClaim is empty.
  std::string_view name = cfg.GroupsClaim.empty() ? std::string_view("groups") : cfg.GroupsClaim;
  auto* v = claims.if_contains(name);
  if (!v) return false;
  if (v->is_string()) return listed(groups, v->get_string());
  if (!v->is_array()) return false;
  for (const auto& g : v->get_array())
    if (g.is_string() && listed(groups, g.get_string())) return true;
  return false;
}

}  // namespace

bool IsOIDCAdmin(const config::OIDCConfig& cfg, const bj::object& claims) {
  if (!cfg.Admins) return false;
  const auto& a = *cfg.Admins;
  if (a.AllUsers) return true;
  if (listed(a.Subjects, textClaim(claims, "sub"))) return true;
  std::string email = toLowerASCII(trimSpace(textClaim(claims, "email")));
  // A missing email_verified claim leaves the email usable.
  if (!email.empty() && !saysUnverified(claims)) {
    for (const auto& e : a.Emails)
      if (toLowerASCII(trimSpace(e)) == email) return true;
  }
  return inGroups(cfg, claims);
}

}  // namespace zanto::authn
