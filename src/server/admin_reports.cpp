// Admin routes: placeholder until this group is built.

#include "server/admin.hpp"

namespace zanto::server {

void registerReportRoutes(http::Router&, const AdminDeps&) {}

}  // namespace zanto::server
