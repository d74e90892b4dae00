// The server's settings: a settings file of `key = value` lines, then the
// command line (the project's rules, command_line.h), whose options
// (`--key-name`, for the key `key_name`) win over the file. Read at start
// and checked: an unknown key or a bad value stops the server with a
// message naming the file and line. A reload reads them again the same way
// (settings_reload.h).
#ifndef ASSET_BUNDLE_SERVER_SETTINGS_H
#define ASSET_BUNDLE_SERVER_SETTINGS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/policy.h"
#include "content_limits.h"
#include "trust.h"

namespace ab_server {

// Read when the command line names no --config; a missing file is no error.
extern const char default_settings_file[];
// The socket's group unless the settings name another.
extern const char default_socket_group[];

struct server_settings {
    std::string settings_file;  // the file read, "" when none
    std::string source_dir;     // SOURCE/NAME/CONTENT_VERSION/, when the source is a folder
    std::string source_url;     // the repository's https:// base (no final "/"), else ""
    // The HTTPS source: TLS, trust and its bounds.
    std::string ca_file;          // "" : the system's authorities
    std::string client_cert;      // PEM client certificate, "" : none
    std::string client_key;       // its PEM private key
    std::string trusted_keys = "/etc/asset_bundle/trusted_keys";  // *.pub of the publishers
    uint64_t metadata_max_bytes = ab_repository::DEFAULT_MAX_METADATA_BYTES;  // as the publisher
    // Metadata expiring further ahead is refused.
    unsigned metadata_max_validity_days = ab_repository::DEFAULT_MAX_METADATA_VALIDITY_DAYS;
    unsigned connect_timeout_ms = 15000;
    unsigned stall_timeout_s = 30;
    // Fewer bytes a second than the limit over the window end a transfer
    // for the check; 0: no minimum.
    unsigned low_speed_limit = 1024;
    unsigned low_speed_time_s = 60;
    unsigned document_timeout_s = 300;  // a signature, metadata, file or chunk list
    unsigned check_timeout_s = 3600;    // every transfer of a check ends by then
    unsigned parallel_downloads = 3;    // bundles a check works on at once
    unsigned download_attempts = 6;  // per document or object in one check
    unsigned retry_delay_ms = 1000;  // the first wait; doubled up to retry_delay_cap_ms
    unsigned retry_delay_cap_ms = 60000;
    // Bytes that a download leaves free in the storage area and in the
    // download area; old versions are removed first to keep them.
    uint64_t free_space_reserve = 16ull << 20;
    std::string state_dir = "/var/lib/asset_bundle_api_server";
    bool internal_storage = false;  // false: /var/asset_bundle
    mode_t socket_mode = 0660;
    // The group of the socket file: the one the settings name, else
    // asset-bundle, else (no such group) root's group.
    bool socket_group_named = false;
    gid_t socket_group = 0;
    access_policy policy;  // with its defaults for the socket's group
    unsigned reconnect_grace_ms = 30000;  // before a gone process's registrations go
    // How long a restored registration of a process that came back waits
    // for the process to register it again before it is offered content.
    unsigned reregister_window_ms = 30000;
    // Bounds on what one client may hold of the server.
    unsigned max_connections_per_uid = 512;
    unsigned idle_timeout_ms = 60000;  // a connection holding nothing; 0: never
    size_t outbox_limit = 4u << 20;    // unsent reply bytes of one connection
    unsigned max_registrations_per_process = 4096;
    // The status socket: connections of the users other than root, of one
    // of them, and of root (apart, so that root always finds one).
    unsigned status_max_clients = 32;
    unsigned status_max_clients_per_uid = 4;
    unsigned status_root_clients = 8;
    unsigned status_request_rate = 10;      // requests a second of one user
    unsigned status_read_timeout_ms = 60000;  // replies left unread; 0: never
    ab_repository::content_limits content;  // of every source version
    int verbosity = 0;                    // 1 with --verbose (-v)
    // Where each key given was set: "FILE:LINE", or its option ("--key-name").
    std::map<std::string, std::string> given_at;
    bool show_help = false;
    bool show_version = false;
    bool check_config = false;  // --check-config: check the settings, start nothing
};

// Reads argv and then the settings file (not at all for --help and
// --version). Returns 0, or -1 with a message for the user in *error: every
// faulty line of the settings file, one a line ("FILE:LINE: ..."), or the
// first fault of the command line. On -1, *out still tells show_help,
// show_version and check_config once the command line could be read.
int parse_settings(int argc, char **argv, server_settings *out, std::string *error);

// The help text, with every setting.
std::string usage_text();

}  // namespace ab_server

#endif
