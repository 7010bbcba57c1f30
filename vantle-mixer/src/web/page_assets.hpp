// The page's files (HTML, CSS, JavaScript), compiled into the program from the
// folder web/page: the mixer serves them without reading or fetching anything.
#pragma once

#include <span>
#include <string_view>

namespace vantle::web {

struct PageAsset {
  std::string_view path;          // "/app.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view body;
};

std::span<const PageAsset> page_assets();
// The asset served at `path`, or null.
const PageAsset* find_page_asset(std::string_view path);

}  // namespace vantle::web
