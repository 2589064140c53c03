# Linux on arm64 with musl, linked statically; the test programs run here under user-mode
# emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVANE_ZIG_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
find_program(KORVANE_QEMU qemu-aarch64)
if(KORVANE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_QEMU})
endif()
