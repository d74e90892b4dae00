// The content source that the settings name: a folder, or the URL of a
// signed repository.
#ifndef ASSET_BUNDLE_SERVER_CONFIGURED_SOURCE_H
#define ASSET_BUNDLE_SERVER_CONFIGURED_SOURCE_H

#include <memory>

#include "base/settings.h"
#include "sources/content_source.h"
#include "storage/storage_writer.h"

namespace ab_server {

// The source of `settings`; the versions it brings are staged by `storage`.
std::unique_ptr<content_source> make_content_source(const server_settings &settings,
                                                    storage_writer &storage);

}  // namespace ab_server

#endif
