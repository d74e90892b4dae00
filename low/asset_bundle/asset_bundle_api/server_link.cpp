/*
 * Opens the IPC handle on first use, supplies message buffers and passes built messages on.
 * acquire_cmdbuf has to succeed before send_to_server, since only it creates the handle that
 * sending uses.
 */
#include "server_link.h"

#include "server_notifications.h"

namespace asset_bundle_client {

kelipc_handle ipc_handle = 0;
ctimer check_timer = 0;
ctimer reregister_timer = 0;

cmdbuf *acquire_cmdbuf() {
    if (ipc_handle == 0) {
        ipc_handle = kelipc_create(0);
        if (ipc_handle == 0) return nullptr;
        if (kelipc_msg_ret_register(ipc_handle, receive_server_message, nullptr) < 0) {
            // A handle without its callback is not kept: zeroing it makes the next call start
            // over.
            kelipc_destroy(ipc_handle);
            ipc_handle = 0;
            return nullptr;
        }
    }
    return static_cast<cmdbuf *>(slab_dcalloc(1, sizeof(cmdbuf), ALLOC_FILE, __LINE__));
}

void release_cmdbuf(cmdbuf *buf) { slab_cbcontext_free(buf, ALLOC_FILE, __LINE__); }

int send_to_server(const cmdbuf *buf) {
    int result = kelipc_msg_send(ipc_handle, SERVER_ENDPOINT, buf->payload, buf->length);
    // Senders test for 0, so a positive result is folded into it.
    return result > 0 ? 0 : result;
}

int arm_timer(ctimer *timer, int first, int second, ctimer_cb callback, int extra) {
    return ctimer_setup_internal(0, timer, 2, 2, first, second, callback, extra, 0, 0);
}

}  // namespace asset_bundle_client
