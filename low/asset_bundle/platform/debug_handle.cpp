/*
 * Caches the platform's debug handle; once it is 0 or more, later calls keep it.
 */
#include "debug_handle.h"

#include "asset_bundle/asset_bundle_platform.h"

namespace asset_bundle_client {

int debug_handle = -1;

void debug_handle_init() {
    if (debug_handle < 0) debug_handle = debug_gethandle("asset_bundle_api");
}

}  // namespace asset_bundle_client
