# Writes the GResource description of every page file under UI_DIR (node_modules and tests left
# out), each compressed, under the prefix /ui.
file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(FILTER files EXCLUDE REGEX "(^|/)(node_modules|tests?)/|package(-lock)?\\.json$|^\\.")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/ui\">\n")
foreach(f ${files})
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
