# Linux on x86-64 with musl, linked statically: the release build for Linux, which starts faster
# than a static glibc binary (bench/README.md, "Link mode"). On an x86-64 Linux machine this is no
# cross build, so its tests run natively.
if(NOT (CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64"))
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(KORVANE_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
