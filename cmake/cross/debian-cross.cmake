# What the toolchain files beside it share: Debian's cross toolchain for
# ASSET_BUNDLE_CROSS_TRIPLET (g++-<triplet>, its sysroot /usr/<triplet>), and
# qemu-user as the emulator that runs the built tests on this machine.
# Libraries and headers come from the sysroot only; programs (sh, the cross
# binutils) from this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ASSET_BUNDLE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ASSET_BUNDLE_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ASSET_BUNDLE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests and gtest_discover_tests run through qemu-user, which finds the
# target's dynamic loader and C library in the sysroot.
find_program(ASSET_BUNDLE_CROSS_QEMU_PATH ${ASSET_BUNDLE_CROSS_QEMU})
if(ASSET_BUNDLE_CROSS_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ASSET_BUNDLE_CROSS_QEMU_PATH} -L /usr/${ASSET_BUNDLE_CROSS_TRIPLET})
endif()
