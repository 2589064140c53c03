# macOS 13.3 or later on x86-64 (see macos-arm64.cmake).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVANE_ZIG_TARGET x86_64-macos.13.3)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
