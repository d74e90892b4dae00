// The HTTPS source: content from a signed repository on an ordinary HTTPS
// origin (docs/repository-format.md). A worker thread fetches and checks
// the metadata, downloads the objects of the newest version each
// registration group can use into the download area (STATE/downloads),
// verifies every one, and stages the version by the local source's rules;
// the loop hears of staged versions through an eventfd and never waits on
// the network.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_SOURCE_H
#define ASSET_BUNDLE_SERVER_HTTPS_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace ab_server {

// A bundle and type version that registrations ask for.
struct https_wanted {
    std::string bundle_name;
    uint32_t type_version = 0;
};

// A version that is staged and may be offered to that group.
struct https_offer {
    std::string bundle_name;
    uint32_t type_version = 0;
    std::string content_version;
};

// Called on the loop's thread with the offers of a finished check.
using https_done_fn = void (*)(const std::vector<https_offer> &offers, void *ctx);

// Checks what can be checked without the network (the trusted keys, the
// CA and client files, the download area) and starts the worker. 0, or -1
// (logged): the server cannot start.
int https_source_start(const server_settings &settings, https_done_fn done, void *ctx);
// Ends the transfer under way and the worker; parts stay for the next start.
void https_source_stop();

// Asks for a check of `wanted`. One asked while another runs is served by
// one more run after it, with the latest list.
void https_source_check(const std::vector<https_wanted> &wanted);

}  // namespace ab_server

#endif
