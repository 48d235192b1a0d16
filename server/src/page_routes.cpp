#include "page_routes.hpp"

#include <string>
#include <string_view>

#include "web/assets.hpp"

namespace server {
namespace {

constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The pages are small and hold nothing secret, but each note has its own
// address: they are not kept. The modules may be kept for a few minutes.
constexpr std::string_view PAGE_CACHING = "no-store";
constexpr std::string_view ASSET_CACHING = "public, max-age=300";

Reply asset_reply(const web::Asset& asset, std::string_view caching) {
  Reply reply;
  reply.status = 200;
  reply.body = secret::Text(asset.body);
  reply.headers = {
      {"Content-Type", std::string(asset.content_type)},
      {"Cache-Control", std::string(caching)},
      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Robots-Tag", "noindex, nofollow"},
  };
  return reply;
}

Reply create_page(const Request& request) {
  // Under a base path, BASE without its final "/" is sent to BASE/, where the
  // page's relative addresses ("assets/...") resolve below BASE.
  const std::string_view path = path_of(request.target);
  if (!path.ends_with('/')) {
    Reply reply;
    reply.status = 308;
    reply.headers = {{"Location", std::string(path) + "/"}, {"Cache-Control", "no-store"}};
    return reply;
  }
  return asset_reply(web::create_page(), PAGE_CACHING);
}

Reply asset(std::string_view name) {
  const web::Asset* found = web::find_asset(name);
  if (found == nullptr) {
    return error_reply(404, "Not found", "NOT_FOUND");
  }
  return asset_reply(*found, ASSET_CACHING);
}

}  // namespace

void add_page_routes(Routes& routes) {
  routes.add({"GET", "/", [](const Request& request, auto) { return create_page(request); }});
  routes.add({"GET", "/view/{id}",
              [](const Request&, auto) { return asset_reply(web::view_page(), PAGE_CACHING); }});
  routes.add({"GET", "/assets/{path...}", [](const Request&, auto name) { return asset(name); }});
}

}  // namespace server
