# Installs the build into a scratch prefix and checks what the desktop relies on: the
# executable in bin/, a desktop entry that starts it and names an installed icon, and the
# icons at the sizes their folders promise.
# cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

function(require_file path)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

require_file(bin/pelmitrax-desktop-agent)
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${PREFIX}/bin/pelmitrax-desktop-agent
     RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
  message(FATAL_ERROR "the installed executable needs libraries that are not found: ${unresolved}")
endif()

set(entry share/applications/${APP_ID}.desktop)
require_file(${entry})
file(STRINGS ${PREFIX}/${entry} lines)
foreach(key IN ITEMS "Type=Application" "Exec=pelmitrax-desktop-agent" "Icon=${APP_ID}"
                     "Name=Pelmitrax")
  if(NOT key IN_LIST lines)
    message(FATAL_ERROR "${entry} lacks the line ${key}")
  endif()
endforeach()

foreach(size IN ITEMS 32 128 256)
  set(icon share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
  require_file(${icon})
  # The PNG header's width and height, big-endian, at bytes 16 and 20.
  file(READ ${PREFIX}/${icon} header OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING ${header} 0 8 width)
  string(SUBSTRING ${header} 8 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  if(NOT width EQUAL size OR NOT height EQUAL size)
    message(FATAL_ERROR "${icon} is ${width}x${height}")
  endif()
endforeach()
require_file(share/icons/hicolor/scalable/apps/${APP_ID}.svg)
file(REMOVE_RECURSE ${PREFIX})
