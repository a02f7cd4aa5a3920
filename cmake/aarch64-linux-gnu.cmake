# Cross-compiling for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain; the test
# binaries run under qemu-user with the cross sysroot's libraries (used by scripts/cross-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(VELMORAND_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
list(APPEND CMAKE_FIND_ROOT_PATH ${VELMORAND_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run every test binary through this.
find_program(VELMORAND_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(VELMORAND_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORAND_QEMU_AARCH64} -L ${VELMORAND_AARCH64_SYSROOT})
endif()
