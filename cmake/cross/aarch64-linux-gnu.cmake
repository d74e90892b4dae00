# arm64: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross/aarch64-linux-gnu.cmake
# (packages g++-aarch64-linux-gnu, qemu-user; scripts/cross.sh arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ASSET_BUNDLE_CROSS_TRIPLET aarch64-linux-gnu)
set(ASSET_BUNDLE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
