// Built with find_package(asset_bundle CONFIG): uses the C interface, the
// exported message builders of asset_bundle_intern and the Linux platform.
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/asset_bundle_intern.h>
#include <asset_bundle/linux_platform.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    int failures = 0;
    // Counts failures instead of stopping, so one run reports each check that does not hold.
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "cxx_find_package consumer: %s\n", what);
            ++failures;
        }
    };
    cmdbuf buf{};
    expect(asset_bundle_intern::gen_msg_register(&buf, 1, "maps", "1.0", 3, 0) == 0 &&
               buf.length > 0,
           "gen_msg_register built no message");
    char path[256];
    // The path is searched only once the call has returned 0, so an unfilled buffer is never read.
    expect(ab_endpoint_path("asset_bundle_api_server", path, sizeof path) == 0 &&
               std::strstr(path, "/asset_bundle_api_server") != nullptr,
           "ab_endpoint_path gave no socket path");
    // Building a register message for "maps" above only filled a buffer; it must not have
    // registered the bundle.
    expect(asset_bundle_registered("maps") == 0, "a bundle is registered before any call");
    if (failures == 0) std::puts("cxx_find_package consumer: ok");
    return failures == 0 ? 0 : 1;
}
