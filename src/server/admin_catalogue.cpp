// Admin routes: placeholder until this group is built.

#include "server/admin.hpp"

namespace zanto::server {

void registerCatalogueRoutes(http::Router&, const AdminDeps&) {}

}  // namespace zanto::server
