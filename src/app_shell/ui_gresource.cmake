# Writes the GResource description of every page file under UI_DIR (node_modules and tests left
# out), each compressed, under the prefix /ui, together with the libraries the pages import
# (Preact, its hooks and htm, from UI_DIR/node_modules as pinned in ui/package-lock.json). The
# libraries are copied into VENDOR_DIR first and served under /vendor/: the hooks module's bare
# "preact" import becomes "/vendor/preact.mjs" (the pages use no bundler and no import map), and
# source-map comments are dropped, since the maps are not embedded.
file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(FILTER files EXCLUDE REGEX "(^|/)(node_modules|tests?)/|package(-lock)?\\.json$|^\\.")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/ui\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" f "${f}")  # picture names such as "1&1.svg"
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()

# name served under /vendor/ -> file under node_modules
set(vendor_modules
    "preact.mjs=preact/dist/preact.module.js"
    "hooks.mjs=preact/hooks/dist/hooks.module.js"
    "htm.mjs=htm/dist/htm.module.js")
file(MAKE_DIRECTORY ${VENDOR_DIR})
foreach(entry ${vendor_modules})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  set(from ${UI_DIR}/node_modules/${source})
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} is missing: run scripts/install-deps (npm ci in ui/)")
  endif()
  file(READ ${from} text)
  string(REPLACE "from\"preact\"" "from\"/vendor/preact.mjs\"" text "${text}")
  string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "" text "${text}")
  file(WRITE ${VENDOR_DIR}/${name}.new "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VENDOR_DIR}/${name}.new
                          ${VENDOR_DIR}/${name})
  file(RELATIVE_PATH rel ${UI_DIR} ${VENDOR_DIR}/${name})
  string(APPEND xml "    <file compressed=\"true\" alias=\"vendor/${name}\">${rel}</file>\n")
endforeach()

string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
