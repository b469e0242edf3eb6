# Instrumented builds, chosen at configure time:
#   AGENT_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer (whole test suite)
#   AGENT_SANITIZE=thread   ThreadSanitizer (the concurrency tests)
#   AGENT_FUZZ=ON           clang only: every library gets libFuzzer coverage plus ASan and
#                           UBSan, and the targets under fuzz/ are added.
# Usable both as include() from the top-level list file and as CMAKE_PROJECT_INCLUDE, so it
# guards against being read twice.
include_guard(GLOBAL)

set(AGENT_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE AGENT_SANITIZE PROPERTY STRINGS "" address thread)
option(AGENT_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(AGENT_FUZZ AND AGENT_SANITIZE)
  message(FATAL_ERROR "AGENT_FUZZ already implies ASan and UBSan; leave AGENT_SANITIZE empty")
endif()

# Frame pointers keep the sanitizers' stack traces whole at -O1.
set(_agent_common_flags -fno-omit-frame-pointer -g)

if(AGENT_SANITIZE STREQUAL "address")
  # Any UBSan finding fails the test instead of scrolling by.
  set(_agent_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # No dynamic-type check: the executable exports its instrumented copies of libstdc++'s inline
  # code (shared_ptr's release among them), JavaScriptCore binds to them, and its objects carry
  # no type information (it is built without RTTI), so every teardown of its engine would be
  # reported (a suppression entry for it did not take).
  list(APPEND _agent_flags -fno-sanitize=vptr)
  add_compile_options(${_agent_common_flags} ${_agent_flags})
  add_link_options(${_agent_flags})
elseif(AGENT_SANITIZE STREQUAL "thread")
  set(_agent_flags -fsanitize=thread)
  add_compile_options(${_agent_common_flags} ${_agent_flags})
  add_link_options(${_agent_flags})
  # The blur's per-processor clones are picked by ifunc resolvers that the loader runs before
  # the ThreadSanitizer runtime exists; instrumented, they crash at load. The blur is
  # single-threaded arithmetic, so nothing is lost by leaving it uninstrumented.
  function(_agent_tsan_exempt_blur)
    set(blur ${CMAKE_SOURCE_DIR}/src/screenshot/blur.cpp)
    set_property(SOURCE ${blur} DIRECTORY ${CMAKE_SOURCE_DIR}/src/screenshot
                 APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _agent_tsan_exempt_blur)
elseif(NOT AGENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "AGENT_SANITIZE must be empty, address or thread, not '${AGENT_SANITIZE}'")
endif()

if(AGENT_FUZZ)
  # Libraries get coverage counters only; the fuzz targets link libFuzzer's main themselves.
  add_compile_options(${_agent_common_flags} -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # Once the top-level list file has defined every unit (and the compiler is known). Deferred
  # code may not add a subdirectory, so the fuzz list file is included unless the top-level
  # file already added it.
  function(_agent_add_fuzz_targets)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "AGENT_FUZZ needs clang++ (configure with -DCMAKE_CXX_COMPILER=clang++)")
    endif()
    get_property(added GLOBAL PROPERTY AGENT_FUZZ_TARGETS_ADDED)
    if(NOT added)
      include(${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _agent_add_fuzz_targets)
endif()
