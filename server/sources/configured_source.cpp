/*
 * Picks the source of new content from the settings: a non-empty URL selects the HTTPS source,
 * even if a folder is set too, and otherwise the local one is used.
 */
#include "sources/configured_source.h"

#include "sources/https_source.h"
#include "sources/local_source.h"

namespace ab_server {

std::unique_ptr<content_source> make_content_source(const server_settings &settings,
                                                    storage_writer &storage) {
    if (!settings.source_url.empty()) return std::make_unique<https_source>(settings, storage);
    return std::make_unique<local_source>(settings, storage);
}

}  // namespace ab_server
