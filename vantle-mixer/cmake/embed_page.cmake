# Turns the files of the operator's page into a C++ source, so the program carries
# them: cmake -DPAGE_DIR=... -DOUTPUT=... -P embed_page.cmake
file(GLOB page_files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT page_files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name ${page_files})
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    continue()
  endif()
  file(READ ${PAGE_DIR}/${name} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"/${name}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), sizeof kFile${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the folder web/page by embed_page.cmake; do not edit.
#include \"web/page_assets.hpp\"

namespace vantle::web {

namespace {

${arrays}
const PageAsset kAssets[] = {
${entries}};

}  // namespace

std::span<const PageAsset> page_assets() { return kAssets; }

const PageAsset* find_page_asset(std::string_view path) {
  for (const auto& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace vantle::web
")
# Rewritten only when it changes, so an unchanged page rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
