// One version's download for a check of the HTTPS source, on a download
// thread, step by step: its plan (https_plan.h: the file list checked, the
// objects, chunks and space it needs), room for it (https_room.h), its
// content gathered into the download area (https_gather.h: taken from the
// area, copied from a version already on the device, downloaded whole or
// put together from chunks, each verified) and the version laid out and
// staged by the local source's rules (https_assembly.h). Several bundles
// download at once; what they share is a check_share
// (https_download_share.h). The download area is described in
// download_area.h.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H
#define ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H

#include <atomic>
#include <string>

#include "metadata.h"
#include "sources/https_download_share.h"

namespace ab_server {

// Downloads, verifies and stages `version` of `bundle`. True when it is
// staged (and then in share.kept); otherwise the reason was logged as a
// warning or an error, within the caller's status scope of the bundle.
bool download_version(const download_setup &setup, const std::atomic<bool> &stop,
                      const std::string &bundle, const ab_repository::published_version &version,
                      check_share &share, bundle_chunks &chunks);

}  // namespace ab_server

#endif
