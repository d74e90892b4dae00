# What `cmake --install` puts under the prefix: the three libraries with their
# SONAME links, the one header tree, pkg-config files, the CMake package
# (asset_bundle::asset_bundle, asset_bundle::linux_platform,
# asset_bundle::test_platform), the tool, the docs, the man pages and the bash
# completion. The server installs itself from server/.
include(CMakePackageConfigHelpers)

set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/asset_bundle)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed programs find the installed libraries from wherever the prefix
# was moved to; a distribution build sets ASSET_BUNDLE_RELOCATABLE=OFF and
# gets no RPATH at all.
if(ASSET_BUNDLE_RELOCATABLE)
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH sbin_to_lib ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(asset-bundle PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  set_target_properties(asset_bundle_api_server PROPERTIES INSTALL_RPATH "$ORIGIN/${sbin_to_lib}")
endif()

install(TARGETS asset_bundle asset_bundle_headers asset_bundle_linux_platform
                asset_bundle_test_platform
        EXPORT asset_bundle_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/asset_bundle
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS asset-bundle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# CMake package: find_package(asset_bundle CONFIG).
install(EXPORT asset_bundle_targets
        NAMESPACE asset_bundle::
        FILE asset_bundleTargets.cmake
        DESTINATION ${cmake_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/asset_bundleConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/asset_bundleConfig.cmake
                              INSTALL_DESTINATION ${cmake_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/asset_bundleConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/asset_bundleConfig.cmake
              ${PROJECT_BINARY_DIR}/asset_bundleConfigVersion.cmake
        DESTINATION ${cmake_package_dir})

# pkg-config files. A relocatable prefix is found from the .pc file's place.
if(ASSET_BUNDLE_RELOCATABLE)
  file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
else()
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(pc_name asset_bundle asset_bundle_linux_platform asset_bundle_test_platform)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc_name}.pc.in ${PROJECT_BINARY_DIR}/${pc_name}.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc_name}.pc DESTINATION ${pkgconfig_dir})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/asset-bundle-tool.md
              ${PROJECT_SOURCE_DIR}/docs/server.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
