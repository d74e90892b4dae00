// The trust of the origin's metadata: metadata.json.sig and metadata.json
// fetched (each bounded), and accepted only by the trust rules of the
// repository format (trust.h) against the trust state kept in the download
// area; a changed state is kept there, with the metadata accepted beside
// it: what the source offers, also after a restart.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_TRUST_H
#define ASSET_BUNDLE_SERVER_HTTPS_TRUST_H

#include <atomic>
#include <functional>

#include "metadata.h"
#include "sources/download_area.h"
#include "sources/https_download_share.h"

namespace ab_server {

// Called with the metadata accepted (new or the same as before), once the
// trust state is kept and before anything else happens.
using metadata_accepted_fn = std::function<void(const ab_repository::repository_metadata &)>;

// The origin's metadata in *out, when a trusted key signed it and the
// trust state allows it; the state is kept when it changed. False
// (logged) otherwise.
bool fetch_trusted_metadata(const download_setup &setup, const std::atomic<bool> &stop,
                            const metadata_accepted_fn &accepted,
                            ab_repository::repository_metadata *out);

// The metadata last accepted (kept in the area), for the start.
bool load_accepted_metadata(const download_area &area, ab_repository::repository_metadata *out);

}  // namespace ab_server

#endif
