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

# What Debian wants beside the program: the copyright file, the changelog and a manual page,
# the last two gzipped at the highest level and without a time stamp (gzip -9n).
set(_agent_docs ${CMAKE_BINARY_DIR}/packaging)
configure_file(${_agent_packaging}/changelog.in ${_agent_docs}/changelog @ONLY)
configure_file(${_agent_packaging}/pelmitrax-desktop-agent.1 ${_agent_docs}/pelmitrax-desktop-agent.1
               @ONLY)
add_custom_command(OUTPUT ${_agent_docs}/changelog.gz ${_agent_docs}/pelmitrax-desktop-agent.1.gz
                   COMMAND gzip -9nkf changelog pelmitrax-desktop-agent.1
                   WORKING_DIRECTORY ${_agent_docs}
                   DEPENDS ${_agent_docs}/changelog ${_agent_docs}/pelmitrax-desktop-agent.1
                   VERBATIM)
add_custom_target(agent_package_docs ALL
                  DEPENDS ${_agent_docs}/changelog.gz ${_agent_docs}/pelmitrax-desktop-agent.1.gz)
install(FILES ${_agent_packaging}/copyright ${_agent_docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelmitrax-desktop-agent)
install(FILES ${_agent_docs}/pelmitrax-desktop-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The layout check installs into a scratch prefix; it needs the executable built.
add_test(NAME install_layout
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DPREFIX=${CMAKE_BINARY_DIR}/install-check -DAPP_ID=${AGENT_APP_ID}
                 -P ${_agent_packaging}/check_install.cmake)
set_tests_properties(install_layout PROPERTIES LABELS integration TIMEOUT 120)
# The .deb: metadata, files, dependencies apt can meet here, Debian's own checks (lintian with its
# hardening tags, and desktop-file-validate on the desktop entry and on the login entry the agent
# writes), no build-machine path in the executable, and the packaged executable starting a
# session. Runs cpack in its own scratch folder.
add_executable(write_autostart_entry ${PROJECT_SOURCE_DIR}/tests/support/write_autostart_entry.cpp)
target_link_libraries(write_autostart_entry PRIVATE agent_shell)
add_test(NAME deb_package
         COMMAND ${_agent_packaging}/check_deb.sh ${CMAKE_BINARY_DIR} ${AGENT_APP_ID}
                 $<TARGET_FILE:write_autostart_entry> ${PROJECT_SOURCE_DIR})
set_tests_properties(deb_package PROPERTIES LABELS integration TIMEOUT 300)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmitrax-desktop-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Pelmitrax)
set(CPACK_PACKAGE_CONTACT "Pelmitrax <support@pelmitrax.com>")
# Debian's synopsis is one short line (under 80 columns) and the description's lines fit
# 80 columns; the application's own one-line description is longer than that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop time tracker for the Pelmitrax service")
set(CPACK_PACKAGE_DESCRIPTION
    "A tray application for X11 desktops that pairs with one workspace of the
Pelmitrax time-tracking service. While tracking is on it samples the active
window and idle time, counts keyboard and mouse events (counts only), takes
optionally blurred screenshots when the workspace asks for them, queues
everything locally and uploads it with retries.")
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
