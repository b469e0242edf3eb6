# The build flags Debian's build tools give a package (dpkg-buildflags with hardening=+all), for
# every build, so the tested program is the packaged one:
#   -fstack-protector-strong            canaries in functions with arrays or address-taken locals
#   -Wformat -Werror=format-security    no printf-style call with a non-literal format
#   -D_FORTIFY_SOURCE=2                 glibc's checked string and memory functions; needs the
#                                       optimiser, so not at -O0 (Debug), and not in the
#                                       sanitizer builds, whose own checks it would hide
#   -Wl,-z,relro -Wl,-z,now             read-only relocations and no lazy binding
# and source locations relative to the source folder (-ffile-prefix-map), so a fatal report
# names src/app/run.cpp rather than the folder it was built in, and the binary holds no path of
# the build machine. Included after cmake/sanitizers.cmake, whose choice it reads.
include_guard(GLOBAL)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(AGENT_SANITIZE STREQUAL "" AND NOT AGENT_FUZZ)
  # Undefined first: a compiler that sets its own level would otherwise warn of the redefinition.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# The last matching map wins: the build folder's own, when it lies outside the sources.
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE _agent_build_inside)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(NOT _agent_build_inside)
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()
