#pragma once
// Per-minute and concurrency limits in admin bodies: read, checked, written;
// and the routes of a project's limits.

#include <optional>
#include <string>

#include "admin/admin.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace zanto::admin {

// "requests_per_minute", "tokens_per_minute", "max_in_flight" (absent or null:
// none). A negative value gives its error text; a value of another type
// turns the Fields unreadable.
std::optional<std::string> readRateLimits(Fields& f, store::RateLimits& out);
// The set limits as keys of the object being written.
void writeRateLimits(json::Writer& w, const store::RateLimits& l);

// PUT/GET/DELETE /admin/v1/projects/{id}/limits.
void registerLimitRoutes(http::Router& r, const AdminDeps& d);

}  // namespace zanto::admin
