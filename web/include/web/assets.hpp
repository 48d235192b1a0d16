// The browser pages of the service and the files they load, compiled into
// the program: the bytes and content type of each, found by name. Pure data,
// no I/O.
#pragma once

#include <string_view>

namespace web {

struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::string_view body;
};

// The page at BASE/: creates a note in the browser.
const Asset& create_page();

// The page at BASE/view/ID, the same bytes for every ID: opens a note in the
// browser on a click.
const Asset& view_page();

// A file under BASE/assets/ (a module, the style sheet, the icon), or
// nullptr when there is none of that name. The pages are not among them.
const Asset* find_asset(std::string_view name);

}  // namespace web
