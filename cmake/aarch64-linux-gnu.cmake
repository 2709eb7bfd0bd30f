# Cross-building for arm64 (Raspberry Pi 4/5, arm64 servers) on Debian with
# multiarch: the compiler of crossbuild-essential-arm64, the arm64 -dev
# packages in /usr/lib/aarch64-linux-gnu, and the build machine's own protoc
# and gRPC plugin. Binaries built for the tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
# Tools (protoc, the gRPC plugin) are the build machine's; libraries and
# headers the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
find_program(_tarnwick_qemu NAMES qemu-aarch64-static qemu-aarch64)
if(_tarnwick_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_tarnwick_qemu})
endif()
