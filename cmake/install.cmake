# What `cmake --install` puts under the prefix: the three libraries with their
# SONAME links, the one header tree, pkg-config files, the CMake package
# (asset_bundle::asset_bundle, asset_bundle::core, asset_bundle::test_platform,
# ...: platform/CMakeLists.txt), the docs and man pages; then, unless the
# build is of the library alone, the tool, the bash completion and the
# systemd units. The server and the publisher install themselves from
# server/ and tools/publish/.
include(CMakePackageConfigHelpers)

set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/asset_bundle)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS asset_bundle asset_bundle_headers asset_bundle_linux_platform
                asset_bundle_test_platform asset_bundle_with_linux_platform
                asset_bundle_with_test_platform asset_bundle_with_default_platform
        EXPORT asset_bundle_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/asset_bundle
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
foreach(pc_name asset_bundle asset_bundle_core asset_bundle_linux_platform
                asset_bundle_test_platform)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc_name}.pc.in ${PROJECT_BINARY_DIR}/${pc_name}.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc_name}.pc DESTINATION ${pkgconfig_dir})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/packaging.md
              ${PROJECT_SOURCE_DIR}/docs/return-codes.md ${PROJECT_SOURCE_DIR}/docs/footprint.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Man pages, made from docs/man/*.scd with scdoc when it is there.
find_program(ASSET_BUNDLE_SCDOC scdoc)
if(ASSET_BUNDLE_SCDOC)
  set(man_pages)
  set(pages libasset_bundle.3)
  if(NOT ASSET_BUNDLE_LIBRARY_ONLY)
    list(APPEND pages asset-bundle.1 asset-bundle-publish.1 asset_bundle_api_server.8)
  endif()
  foreach(page ${pages})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
                       COMMAND ${ASSET_BUNDLE_SCDOC} < ${source} > ${output}
                       DEPENDS ${source}
                       COMMENT "scdoc ${page}")
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND man_pages ${output})
  endforeach()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  add_custom_target(asset_bundle_man_pages ALL DEPENDS ${man_pages})
else()
  message(STATUS "scdoc not found: the man pages are not built or installed")
endif()

# The programs: not in a build of the library alone.
if(ASSET_BUNDLE_LIBRARY_ONLY)
  return()
endif()

# Installed programs find the installed libraries from wherever the prefix
# was moved to; a distribution build sets ASSET_BUNDLE_RELOCATABLE=OFF and
# gets no RPATH at all.
if(ASSET_BUNDLE_RELOCATABLE)
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH sbin_to_lib ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(asset-bundle PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  set_target_properties(asset_bundle_api_server PROPERTIES INSTALL_RPATH "$ORIGIN/${sbin_to_lib}")
endif()

install(TARGETS asset-bundle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/asset-bundle-tool.md ${PROJECT_SOURCE_DIR}/docs/server.md
              ${PROJECT_SOURCE_DIR}/docs/status-protocol.md
              ${PROJECT_SOURCE_DIR}/docs/repository-format.md
              ${PROJECT_SOURCE_DIR}/docs/asset-bundle-publish.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${PROJECT_SOURCE_DIR}/completion/asset-bundle.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME asset-bundle)

# The server as a systemd service: the socket's group (sysusers.d), the
# storage area and the default content source (tmpfiles.d); then the units,
# the default settings file and the empty trusted key directory, written at
# install time (cmake/install_server_files.cmake) so that ExecStart= names
# the server of the prefix installed to, not the one configured.
set(ASSET_BUNDLE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go (relative: under the prefix)")
install(FILES ${PROJECT_SOURCE_DIR}/systemd/asset-bundle.sysusers
        DESTINATION lib/sysusers.d RENAME asset-bundle.conf)
install(FILES ${PROJECT_SOURCE_DIR}/systemd/asset-bundle.tmpfiles
        DESTINATION lib/tmpfiles.d RENAME asset-bundle.conf)
install(CODE "
  set(ASSET_BUNDLE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(ASSET_BUNDLE_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(ASSET_BUNDLE_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(ASSET_BUNDLE_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(ASSET_BUNDLE_UNIT_DIR \"${ASSET_BUNDLE_SYSTEMD_UNIT_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_server_files.cmake)
