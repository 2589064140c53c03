# Cross-compiling with Zig's C and C++ compilers (clang with the C libraries and SDK headers of
# many targets, and its own libc++ linked in statically). The per-target toolchain files set
# CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR and KORVANE_ZIG_TARGET, then include this one.

set(zig_dir ${CMAKE_CURRENT_LIST_DIR}/zig)
execute_process(COMMAND ${zig_dir}/zig-tool version
                OUTPUT_VARIABLE zig_version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE zig_status ERROR_QUIET)
if(NOT zig_status EQUAL 0 OR NOT zig_version STREQUAL "0.11.0")
  message(FATAL_ERROR "Zig 0.11.0 not found (got '${zig_version}'): run scripts/setup.sh, "
                      "or set KORVANE_ZIG to a zig 0.11.0 binary")
endif()

set(CMAKE_C_COMPILER ${zig_dir}/cc)
set(CMAKE_CXX_COMPILER ${zig_dir}/c++)
set(CMAKE_C_COMPILER_TARGET ${KORVANE_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KORVANE_ZIG_TARGET})
set(CMAKE_AR ${zig_dir}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${zig_dir}/ranlib CACHE FILEPATH "")

# Libraries and headers come from the target's own sysroot inside Zig, never from this machine;
# packages such as fast_float (header-only) and GoogleTest's sources are still found here.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
