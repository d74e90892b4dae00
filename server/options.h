// The server's command line.
#ifndef ASSET_BUNDLE_SERVER_OPTIONS_H
#define ASSET_BUNDLE_SERVER_OPTIONS_H

#include <sys/types.h>

#include <string>

namespace ab_server {

struct server_options {
    std::string source_dir;  // SOURCE/NAME/CONTENT_VERSION/
    std::string state_dir = "/var/lib/asset_bundle_api_server";
    bool internal_storage = false;  // false: /var/asset_bundle
    mode_t socket_mode = 0666;
    bool socket_group_set = false;
    gid_t socket_group = 0;
    unsigned reconnect_grace_ms = 30000;  // before a gone process's registrations go
    int verbosity = 0;                    // --verbose given this often
    bool show_help = false;
};

// Parses argv. Returns 0, or -1 with a message for the user in *error.
int parse_options(int argc, char **argv, server_options *out, std::string *error);

const char *usage_text();

}  // namespace ab_server

#endif
