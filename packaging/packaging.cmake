# Install rules and CPack settings of the two Debian packages:
#   korvana-server   the server with the pages, the backend contract and a systemd unit
#   korvana-desktop  the desktop program with its menu entry and icons
# scripts/package builds them (make package); tests/packaging/ installs them into a
# throw-away root and starts the server from there.
include(GNUInstallDirs)

# Installing and packaging take the programs as built: scripts/package builds the two it
# needs, and the tests package the main build without building everything else first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KORVANA_PKG_SHARE /usr/share/korvana)

# --- korvana-server ------------------------------------------------------------------
install(TARGETS korvana-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# The pages as korvana-server publishes them: the vendored libraries come from the build
# machine's web/vendor/ (scripts/package makes sure they are there).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${KORVANA_PKG_SHARE}/web COMPONENT server
        PATTERN ".*" EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/db/migrations/ DESTINATION ${KORVANA_PKG_SHARE}/db/migrations
        COMPONENT server FILES_MATCHING PATTERN "*.sql")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/server/sql/ DESTINATION ${KORVANA_PKG_SHARE}/server/sql
        COMPONENT server FILES_MATCHING PATTERN "*.sql")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvana-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvana-server.env DESTINATION /etc/korvana COMPONENT server
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION /usr/share/doc/korvana-server COMPONENT server)

# --- korvana-desktop -----------------------------------------------------------------
if(TARGET korvana)
  install(TARGETS korvana RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.korvana.desktop.desktop
          DESTINATION /usr/share/applications COMPONENT desktop)
  set(_icons /usr/share/icons/hicolor)
  install(FILES ${CMAKE_SOURCE_DIR}/shell/icons/32x32.png DESTINATION ${_icons}/32x32/apps
          RENAME com.korvana.desktop.png COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/shell/icons/128x128.png DESTINATION ${_icons}/128x128/apps
          RENAME com.korvana.desktop.png COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/shell/icons/128x128@2x.png DESTINATION ${_icons}/256x256/apps
          RENAME com.korvana.desktop.png COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/web/assets/icon-512.png DESTINATION ${_icons}/512x512/apps
          RENAME com.korvana.desktop.png COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/shell/icons/icon.svg DESTINATION ${_icons}/scalable/apps
          RENAME com.korvana.desktop.svg COMPONENT desktop)
endif()

# --- CPack ---------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvana)
set(CPACK_PACKAGE_VENDOR "Korvana")
set(CPACK_PACKAGE_CONTACT "Korvana maintainers <maintainers@korvana.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
if(TARGET korvana)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME korvana-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "postgresql-15, adduser")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "Korvana server: the site and backend of the karting team workspace\nPublishes the Korvana pages and serves their backend (accounts, tables and\nprocedures, live change notifications) on a private PostgreSQL cluster under\n/var/lib/korvana. Settings: /etc/korvana/korvana-server.env.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/server/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/server/postinst
  ${CMAKE_CURRENT_LIST_DIR}/server/prerm
  ${CMAKE_CURRENT_LIST_DIR}/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME korvana-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION office)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "Korvana desktop program: the karting team workspace in its own window\nOpens the Korvana site in a window of its own (GTK 3 and WebKitGTK) and\ncarries a built-in copy of the pages.")

set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
