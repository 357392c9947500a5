# What a Linux desktop needs to show the program (a menu entry, icons in the freedesktop theme,
# AppStream metadata), and the Debian package built from the same installation by CPack:
#   cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DPLORIN_SOURCE_CHECKOUT= \
#         -DPLORIN_BUILD_TESTS=OFF -DPLORIN_BUILD_BENCH=OFF
#   cmake --build build/package && (cd build/package && cpack -G DEB)
# (scripts/setup.sh package does exactly this.)

set(PLORIN_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
string(TIMESTAMP PLORIN_RELEASE_DATE "%Y-%m-%d" UTC)

# The desktop entry names the program by its installed path, so a menu finds it under any prefix
# whether or not that prefix is on PATH. The prefix is the one given at install time
# (`cmake --install build --prefix X`), not the one configured, so the entry is written then.
install(CODE "
  set(PLORIN_BUNDLE_ID \"${PLORIN_BUNDLE_ID}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(PLORIN_DESKTOP_EXEC \"${CMAKE_INSTALL_BINDIR}/plorin\")
  else()
    set(PLORIN_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/plorin\")
  endif()
  set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${PLORIN_BUNDLE_ID}.desktop\")
  configure_file(\"${PLORIN_PACKAGING_DIR}/plorin.desktop.in\" \"\${out}\" @ONLY)
  file(CHMOD \"\${out}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS \"Installing: \${out}\")
")

configure_file(${PLORIN_PACKAGING_DIR}/plorin.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${PLORIN_BUNDLE_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${PLORIN_BUNDLE_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons at the freedesktop sizes, named by the bundle id (the desktop entry's Icon key).
set(PLORIN_ICONS
  16x16 ${CMAKE_SOURCE_DIR}/icons/hicolor/16x16.png
  22x22 ${CMAKE_SOURCE_DIR}/icons/hicolor/22x22.png
  24x24 ${CMAKE_SOURCE_DIR}/icons/hicolor/24x24.png
  32x32 ${CMAKE_SOURCE_DIR}/icons/32x32.png
  48x48 ${CMAKE_SOURCE_DIR}/icons/hicolor/48x48.png
  64x64 ${CMAKE_SOURCE_DIR}/icons/hicolor/64x64.png
  96x96 ${CMAKE_SOURCE_DIR}/icons/hicolor/96x96.png
  128x128 ${CMAKE_SOURCE_DIR}/icons/128x128.png
  256x256 ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png)
while(PLORIN_ICONS)
  list(POP_FRONT PLORIN_ICONS size file)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${PLORIN_BUNDLE_ID}.png)
endwhile()

# Debian's documentation files: the copyright file and a compressed changelog (gzip -n, so the
# package is the same bytes on every rebuild of one day, or of one SOURCE_DATE_EPOCH, which
# CMake's timestamps follow). Dated as the manual pages are.
string(TIMESTAMP PLORIN_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
find_program(PLORIN_GZIP gzip)
set(PLORIN_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
"plorin (${PROJECT_VERSION}) stable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- Plorin <packages@plorin.app>  ${PLORIN_CHANGELOG_DATE}
")
# Made when configuring (the text changes with the version and the day), from a copy that stays.
execute_process(COMMAND ${PLORIN_GZIP} -9nc
  INPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${PLORIN_CHANGELOG}
  RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed (${gzip_rc})")
endif()
install(FILES ${PLORIN_PACKAGING_DIR}/copyright ${PLORIN_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/plorin)

# The programs' manual pages, compressed the same way. Written by hand from each program's
# --help; the version and date come in here, and an edited page makes CMake configure again.
foreach(page plorin plorin-graph plorin-session-broker)
  set(man ${CMAKE_BINARY_DIR}/packaging/man/${page}.1)
  configure_file(${PLORIN_PACKAGING_DIR}/man/${page}.1.in ${man} @ONLY)
  execute_process(COMMAND ${PLORIN_GZIP} -9nc
    INPUT_FILE ${man}
    OUTPUT_FILE ${man}.gz
    RESULT_VARIABLE gzip_rc)
  if(NOT gzip_rc EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page ${page}.1 failed (${gzip_rc})")
  endif()
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The prebuilt ONNX Runtime carries its own copies of curl and mbedtls (Debian 12 packages no
# ONNX Runtime to link against instead); the program never calls them.
install(FILES ${PLORIN_PACKAGING_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME plorin)

# --- The Debian package --------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Plorin)
set(CPACK_PACKAGE_CONTACT "Plorin <packages@plorin.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control centre for AI coding agents")
# The summary becomes the first line of the package's description, this text the rest.
set(CPACK_PACKAGE_DESCRIPTION "Plorin is a single-window control centre from which a founder drives AI coding
agents in terminal panes and keeps, per startup, an append-only graph of
everything they do.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://plorin.app)
# Shared libraries from dpkg-shlibdeps; the programs the application runs as children beside
# them. Node.js serves the agents' MCP server, whose bundle needs 20.19 or newer: Debian 12's
# own is 18, so it is recommended (apt leaves an unsatisfiable recommendation out, and the MCP
# server is then the only part missing) rather than depended on, which would make the package
# uninstallable on a stock Debian 12.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib/plorin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tmux, git, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs (>= 20.19)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, pkexec")
# No maintainer scripts: the libraries are private (/usr/lib/plorin is no folder of the
# loader's cache, so ldconfig has nothing to do for them), there are no configuration files,
# and the icon, menu and manual caches are refreshed by the triggers of the packages that own
# them (hicolor-icon-theme, desktop-file-utils, man-db). CPack writes postinst and postrm calling ldconfig whenever a library lies under
# /usr/lib, unless CONTROL_EXTRA names scripts of those names, and it copies only the named
# files that exist: both are named here, where a script the package comes to need belongs, and
# are absent. (A script of `set -e` and `exit 0` alone is lintian's maintainer-script-empty,
# and a postrm would keep dpkg's record of the package after `apt remove` until a purge.)
# CPack's warning "missing file" for the two is expected.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PLORIN_PACKAGING_DIR}/postinst ${PLORIN_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES /build/ /node_modules/ /\\\\.git/)
include(CPack)
