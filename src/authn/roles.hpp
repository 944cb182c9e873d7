#pragma once
// Who among the single-sign-on users is an administrator. Pure: decided from
// the verified token's claims and the auth.oidc settings alone.

#include <boost/json/object.hpp>

#include "config/auth.hpp"

namespace zanto::authn {

// True when the claims match auth.oidc.admins: all_users; an email (any
// letter case, unless the token says email_verified is false); a subject; or
// a group named in the groups claim (a text or a list of texts). Without an
// admins block nobody is.
bool IsOIDCAdmin(const config::OIDCConfig& cfg, const boost::json::object& claims);

}  // namespace zanto::authn
