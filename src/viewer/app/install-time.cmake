# Install-time rules, run by `cmake --install` (so CMAKE_INSTALL_PREFIX is the prefix given there, and
# DESTDIR applies): the desktop entry with the installed program's path, that folder's desktop
# database, and the PAM service where it takes effect (the prefix /usr, whose configuration is /etc).
# src/viewer/CMakeLists.txt sets KELPO_BINDIR, KELPO_DATADIR, KELPO_VIEWER_SOURCE and KELPO_VIEWER_BINARY.
foreach(dir KELPO_BINDIR KELPO_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()

# Exec: the path in double quotes with \ " ` $ escaped and % doubled; the file's own string escape
# then doubles each backslash.
set(quoted "${KELPO_BINDIR}/kelpo-viewer")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
foreach(character "\"" "`" "$")
  string(REPLACE "${character}" "\\${character}" quoted "${quoted}")
endforeach()
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
file(READ "${KELPO_VIEWER_SOURCE}/app/kelpo-viewer.desktop.in" entry)
string(REPLACE "@KELPO_VIEWER_EXEC@" "\"${quoted}\"" entry "${entry}")
file(WRITE "${KELPO_VIEWER_BINARY}/install/kelpo-viewer.desktop" "${entry}")
file(INSTALL "${KELPO_VIEWER_BINARY}/install/kelpo-viewer.desktop" DESTINATION "${KELPO_DATADIR}/applications")
execute_process(COMMAND update-desktop-database "$ENV{DESTDIR}${KELPO_DATADIR}/applications" ERROR_QUIET)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(INSTALL "${KELPO_VIEWER_SOURCE}/computers/kelpo-viewer.pam" DESTINATION "/etc/pam.d" RENAME kelpo-viewer)
endif()
