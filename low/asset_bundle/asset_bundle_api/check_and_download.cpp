// Asking the server to check for new content and download it, retried from
// check_timer until one request is handed to the IPC layer.
#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "debug_handle.h"
#include "server_link.h"

namespace asset_bundle_client {

namespace {

void retry_check_and_download();

// One delivery attempt: 0 when the IPC layer took the request, else negative.
int send_check_and_download() {
    send_outcome sent = send_message([](cmdbuf *buf, uint32_t seq) {
        return asset_bundle_intern::gen_msg_check_and_download(buf, seq);
    });
    return sent.had_buffer ? sent.result : -1;
}

void retry_check_and_download() {
    if (send_check_and_download() >= 0) return;
    // Re-armed directly: the fourth argument is 0 here, where the first
    // arming passes 2.
    ctimer_setup_internal(0, &check_timer, 2, 0, 6, 1, retry_check_and_download, 0, 0, 0);
}

}  // namespace

}  // namespace asset_bundle_client

using namespace asset_bundle_client;

extern "C" int asset_bundle_check_and_download(void) {
    debug_handle_init();
    if (send_check_and_download() < 0)
        return arm_timer(&check_timer, 6, 1, retry_check_and_download, 0);
    // Delivered: a pending retry is cancelled (the call is made either way).
    return ctimer_unsetup_internal(&check_timer, 2);
}
