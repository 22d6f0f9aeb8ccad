# Writes the GResource description of every page file under UI_DIR (node_modules and tests left
# out), each compressed, under the prefix /ui, together with the libraries the pages import
# (Preact, its hooks and htm, from UI_DIR/node_modules as pinned in ui/package-lock.json). The
# libraries are copied into VENDOR_DIR first and served under /vendor/: the hooks module's bare
# "preact" import becomes "/vendor/preact.mjs" (the pages use no bundler and no import map), and
# source-map comments are dropped, since the maps are not embedded.
#
# index.html is served with a modulepreload link for every module main.js imports, directly or
# not (import() calls left out): the browser then asks for the whole graph at once instead of one
# level of imports after another. The list is made here from the modules themselves, so it cannot
# fall behind them.
file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(FILTER files EXCLUDE REGEX "(^|/)(node_modules|tests?)/|package(-lock)?\\.json$|^\\.|^index\\.html$")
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

# The text of the module served at `url` ("/app.js"), empty for one made by the program.
function(module_text url out)
  string(REGEX REPLACE "^/vendor/" "${VENDOR_DIR}/" path "${url}")
  if(path STREQUAL url)
    set(path "${UI_DIR}${url}")
  endif()
  set(text "")
  if(EXISTS ${path})
    file(READ ${path} text)
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Every module reached from /main.js through static imports and re-exports, in the order found.
set(graph "/main.js")
set(queue "/main.js")
while(queue)
  list(POP_FRONT queue url)
  module_text(${url} text)
  string(REGEX MATCHALL "(from|import)[ \t\r\n]*[\"']\\.?/[^\"']+[\"']" imports "${text}")
  foreach(found ${imports})
    string(REGEX REPLACE "^[^\"']*[\"']\\.?(/[^\"']+)[\"']$" "\\1" next "${found}")
    list(FIND graph ${next} seen)
    if(seen EQUAL -1)
      list(APPEND graph ${next})
      list(APPEND queue ${next})
    endif()
  endforeach()
endwhile()

set(preloads "")
foreach(url ${graph})
  string(APPEND preloads "  <link rel=\"modulepreload\" href=\"${url}\">\n")
endforeach()
file(READ ${UI_DIR}/index.html index)
string(FIND "${index}" "  <script type=\"module\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${UI_DIR}/index.html has no module script to preload for")
endif()
string(SUBSTRING "${index}" 0 ${at} head)
string(SUBSTRING "${index}" ${at} -1 tail)
file(WRITE ${VENDOR_DIR}/index.html.new "${head}${preloads}${tail}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VENDOR_DIR}/index.html.new
                        ${VENDOR_DIR}/index.html)
file(RELATIVE_PATH rel ${UI_DIR} ${VENDOR_DIR}/index.html)
string(APPEND xml "    <file compressed=\"true\" alias=\"index.html\">${rel}</file>\n")

string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
