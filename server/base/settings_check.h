// The settings checked as far as they can be without starting the server:
// what `asset_bundle_api_server --check-config` reports, and what a reload
// is to check before it takes new settings. Reading the file and the
// command line already refuses unknown keys, bad values and policy rules
// naming unknown users or groups (settings.h); this checks what the
// settings name: the source folder, the state directory when it exists, and
// for an HTTPS source the trusted keys, the CA file and the client
// certificate and key.
#ifndef ASSET_BUNDLE_SERVER_SETTINGS_CHECK_H
#define ASSET_BUNDLE_SERVER_SETTINGS_CHECK_H

#include <string>
#include <vector>

#include "base/settings.h"

namespace ab_server {

// Where `key` got its value: "FILE:LINE: key", "--key-name", or
// "FILE: key (default)".
std::string setting_origin(const server_settings &settings, const char *key);

// Each fault as "FILE:LINE: KEY: why" for a key the settings file set,
// "--key-name: why" for an option, "FILE: KEY (default): why" for a default;
// none when all is usable.
// Opens files only to read them and creates nothing.
std::vector<std::string> check_settings(const server_settings &settings);

// --check-config: after parse_settings (which returned `parsed`, with
// `parse_error`), prints "FILE: ok" to stdout, or each fault, one a line, to
// stderr. Returns the exit status: 0, or 2 for any fault.
int report_settings_check(const server_settings &settings, int parsed,
                          const std::string &parse_error);

}  // namespace ab_server

#endif
