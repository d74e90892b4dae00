# Run by `cmake --install` (install(SCRIPT) in cmake/install.cmake): installs
# the service unit and the default settings file with the paths of this
# install, so that `cmake --install BUILD --prefix X` gets a unit whose
# ExecStart= names X's server, whatever prefix the build was configured with.
#
# Set before it runs (relative paths are under CMAKE_INSTALL_PREFIX, which
# here is the install-time prefix):
#   ASSET_BUNDLE_SOURCE_DIR   the source tree
#   ASSET_BUNDLE_BINARY_DIR   the build tree (a scratch place for the files)
#   ASSET_BUNDLE_SBINDIR      where the server is installed
#   ASSET_BUNDLE_SYSCONFDIR   where asset_bundle/ with the settings goes
#   ASSET_BUNDLE_UNIT_DIR     where the units go
#
# The server reads /etc/asset_bundle/asset_bundle_api_server.conf unless
# --config names another file, and takes /etc/asset_bundle/trusted_keys for
# its key directory unless the settings name another. An install whose
# settings land elsewhere (a prefix such as /usr/local or /opt/X, whose
# sysconfdir is under it) gets a unit that passes --config with its settings
# file, and a settings file that names its key directory: the unit of a
# prefix runs that prefix's server with that prefix's settings and keys.

function(asset_bundle_installed_path relative out)
  if(IS_ABSOLUTE "${relative}")
    set(path "${relative}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${relative}")
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

asset_bundle_installed_path("${ASSET_BUNDLE_SBINDIR}" sbindir)
asset_bundle_installed_path("${ASSET_BUNDLE_SYSCONFDIR}/asset_bundle" settings_dir)
asset_bundle_installed_path("${ASSET_BUNDLE_UNIT_DIR}" unit_dir)

set(default_settings_dir /etc/asset_bundle)
set(settings_file "${settings_dir}/asset_bundle_api_server.conf")
set(trusted_keys "${settings_dir}/trusted_keys")

set(ASSET_BUNDLE_SERVER_COMMAND "${sbindir}/asset_bundle_api_server")
file(READ "${ASSET_BUNDLE_SOURCE_DIR}/systemd/asset_bundle_api_server.conf" settings)
if(NOT settings_dir STREQUAL default_settings_dir)
  string(APPEND ASSET_BUNDLE_SERVER_COMMAND " --config ${settings_file}")
  set(default_keys_line "# trusted_keys = ${default_settings_dir}/trusted_keys\n")
  string(FIND "${settings}" "${default_keys_line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "systemd/asset_bundle_api_server.conf lost its line '${default_keys_line}'")
  endif()
  string(REPLACE "${default_keys_line}"
                 "# This install's key directory (the server's own default is\n# ${default_settings_dir}/trusted_keys).\ntrusted_keys = ${trusted_keys}\n"
                 settings "${settings}")
endif()

set(staged "${ASSET_BUNDLE_BINARY_DIR}/installed-server-files")
file(MAKE_DIRECTORY "${staged}")
configure_file("${ASSET_BUNDLE_SOURCE_DIR}/systemd/asset_bundle_api_server.service.in"
               "${staged}/asset_bundle_api_server.service" @ONLY)
file(WRITE "${staged}/asset_bundle_api_server.conf" "${settings}")

# The key directory, empty: the publishers' root keys go into it.
file(REMOVE_RECURSE "${staged}/trusted_keys")
file(MAKE_DIRECTORY "${staged}/trusted_keys")

# file(INSTALL) puts DESTDIR in front and records the files in the manifest.
# The settings file, its directory and the key directory may be written by
# their owner alone, as the server requires, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${staged}/asset_bundle_api_server.service"
             "${ASSET_BUNDLE_SOURCE_DIR}/systemd/asset_bundle_api_server.socket"
     DESTINATION "${unit_dir}" ${file_permissions})
file(INSTALL "${staged}/asset_bundle_api_server.conf" "${staged}/trusted_keys"
     DESTINATION "${settings_dir}" ${file_permissions}
     DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
