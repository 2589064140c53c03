# macOS 13.3 or later on arm64: the first release whose C++ library has std::to_chars for doubles.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(KORVANE_ZIG_TARGET aarch64-macos.13.3)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
