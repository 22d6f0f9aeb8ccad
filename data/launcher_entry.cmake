# Run by `cmake --install`: writes the launcher entry with the program's final path, so a prefix
# given at install time (--prefix) is the one the entry starts. Reserved characters in the path
# are quoted as desktop entries require. Needs QO_LAUNCHER_IN and QO_LAUNCHER_OUT_DIR.
set(program "${CMAKE_INSTALL_PREFIX}/bin/quorvane-ostrevan")
if(program MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" QO_LAUNCHER_EXEC "${program}")
  string(REPLACE "\\" "\\\\" QO_LAUNCHER_EXEC "\"${QO_LAUNCHER_EXEC}\"")
else()
  set(QO_LAUNCHER_EXEC "${program}")
endif()
string(REPLACE "%" "%%" QO_LAUNCHER_EXEC "${QO_LAUNCHER_EXEC}")
configure_file("${QO_LAUNCHER_IN}" "${QO_LAUNCHER_OUT_DIR}/com.quorvane.ostrevan.desktop" @ONLY)
file(INSTALL "${QO_LAUNCHER_OUT_DIR}/com.quorvane.ostrevan.desktop"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
