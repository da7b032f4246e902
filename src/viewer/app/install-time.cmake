# Install-time rules, run by `cmake --install` (so CMAKE_INSTALL_PREFIX is the prefix given there, and
# DESTDIR applies): the desktop entry with the installed program's path, that folder's desktop
# database, the icon theme's cache where it has one, and the PAM service where it takes effect (the prefix /usr, whose configuration is /etc).
# src/viewer/CMakeLists.txt sets KELPO_BINDIR, KELPO_DATADIR, KELPO_VIEWER_SOURCE and KELPO_VIEWER_BINARY.
foreach(dir KELPO_BINDIR KELPO_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()

include("${KELPO_VIEWER_SOURCE}/app/desktop-entry.cmake")
kelpo_write_desktop_entry("${KELPO_BINDIR}/kelpo-viewer" "${KELPO_VIEWER_BINARY}/install/kelpo-viewer.desktop")
file(INSTALL "${KELPO_VIEWER_BINARY}/install/kelpo-viewer.desktop" DESTINATION "${KELPO_DATADIR}/applications")
execute_process(COMMAND update-desktop-database "$ENV{DESTDIR}${KELPO_DATADIR}/applications" ERROR_QUIET)

# A theme's cache lists its icons: one that is there already (as in /usr) would hide the icon just
# installed until it is made again. None is made where there was none (a prefix such as ~/.local):
# it would hide the icons other programs add later without making it again.
set(hicolor "$ENV{DESTDIR}${KELPO_DATADIR}/icons/hicolor")
if(EXISTS "${hicolor}/icon-theme.cache")
  execute_process(COMMAND gtk-update-icon-cache --quiet --force --ignore-theme-index "${hicolor}" ERROR_QUIET)
endif()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(INSTALL "${KELPO_VIEWER_SOURCE}/computers/kelpo-viewer.pam" DESTINATION "/etc/pam.d" RENAME kelpo-viewer)
endif()
