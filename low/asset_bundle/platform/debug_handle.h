// The library's debug handle, obtained from the platform on first use.
#ifndef ASSET_BUNDLE_DEBUG_HANDLE_H
#define ASSET_BUNDLE_DEBUG_HANDLE_H

namespace asset_bundle_client {

// -1 at load; the last result of debug_gethandle("asset_bundle_api").
extern int debug_handle;

// Asks the platform for a debug handle while the library holds none (a
// negative value is kept too, so the next call asks again).
void debug_handle_init();

}  // namespace asset_bundle_client

#endif
