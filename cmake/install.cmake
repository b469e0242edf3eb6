# Install layout and the Debian package: the executable in bin/, the desktop entry and the
# icons in their XDG places under share/. `cmake --install BUILD --prefix DIR` places them;
# `cpack -G DEB` in the build folder makes the .deb.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(AGENT_APP_ID com.pelmitrax.desktop-agent)
set(_agent_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)

install(TARGETS pelmitrax-desktop-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_agent_packaging}/${AGENT_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size_file IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts ${size_file})
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${_agent_packaging}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${AGENT_APP_ID}.png)
endforeach()
install(FILES ${_agent_packaging}/icons/scalable.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${AGENT_APP_ID}.svg)

# The layout check installs into a scratch prefix; it needs the executable built.
add_test(NAME install_layout
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DPREFIX=${CMAKE_BINARY_DIR}/install-check -DAPP_ID=${AGENT_APP_ID}
                 -P ${_agent_packaging}/check_install.cmake)
set_tests_properties(install_layout PROPERTIES LABELS integration TIMEOUT 120)
# The .deb: metadata, files, dependencies apt can meet here, and the packaged executable
# starting a session. Runs cpack in its own scratch folder.
add_test(NAME deb_package
         COMMAND ${_agent_packaging}/check_deb.sh ${CMAKE_BINARY_DIR} ${AGENT_APP_ID})
set_tests_properties(deb_package PROPERTIES LABELS integration TIMEOUT 300)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmitrax-desktop-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Pelmitrax)
set(CPACK_PACKAGE_CONTACT "Pelmitrax <support@pelmitrax.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Pelmitrax desktop tracker — captures active window + idle and syncs to the Pelmitrax API")
set(CPACK_PACKAGE_DESCRIPTION
    "A tray application for X11 desktops that pairs with one workspace of the Pelmitrax
time-tracking service. While tracking is on it samples the active window and idle time,
counts keyboard and mouse events (counts only), takes optionally blurred screenshots when
the workspace asks for them, queues everything locally and uploads it with retries.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pelmitrax.com)
# Linked libraries are found by dpkg-shlibdeps. Named here: the session bus and a Secret
# Service for the token, and the tray library, which the shell opens at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "default-dbus-session-bus | dbus-session-bus, libayatana-appindicator3-1 | libappindicator3-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS notification-daemon)
include(CPack)
