# Helpers shared by the unit folders.
# agent_unit(NAME LIBS ...): a static library agent_NAME from every .cpp in the calling folder,
# with includes rooted at src/ ("core/error.h").
function(agent_unit name)
  cmake_parse_arguments(U "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(agent_${name} STATIC ${sources})
  target_include_directories(agent_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(agent_${name} PUBLIC ${U_LIBS})
endfunction()

# agent_test(NAME [BINARY] [SOURCES ...] LIBS ... [LABELS ...]): a GoogleTest program
# registered with CTest; without SOURCES, every .cpp in the calling folder. Tests get
# AGENT_BINARY (the agent executable's path) and AGENT_SOURCE_DIR as compile definitions;
# with BINARY the executable is built before the test.
function(agent_test name)
  cmake_parse_arguments(T "BINARY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} agent_test_support agent_test_main)
  target_compile_definitions(${name} PRIVATE
    AGENT_BINARY="$<TARGET_FILE:pelmitrax-desktop-agent>"
    AGENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_BINARY)
    add_dependencies(${name} pelmitrax-desktop-agent)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()
