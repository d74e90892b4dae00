# armhf: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross/arm-linux-gnueabihf.cmake
# (packages g++-arm-linux-gnueabihf, qemu-user; scripts/cross.sh armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ASSET_BUNDLE_CROSS_TRIPLET arm-linux-gnueabihf)
set(ASSET_BUNDLE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
