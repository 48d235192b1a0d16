// The browser pages' rows of the route table (web/assets.hpp holds the
// pages themselves):
//   GET /               the page that creates a note in the browser
//   GET /view/{id}      the page that opens a note on a click: the same bytes
//                       for every ID, which is not looked up, so that loading
//                       it (a chat program's preview, a mail scanner) spends
//                       no view and tells no one whether the note exists
//   GET /assets/{name}  the pages' modules, style sheet and icon
// Every reply carries a strict Content-Security-Policy (nothing from another
// origin, no inline script or style, no framing), no referrer, nosniff and
// noindex.
#pragma once

#include "routes.hpp"

namespace server {

void add_page_routes(Routes& routes);

}  // namespace server
