// The link to the server: the process-wide IPC handle, one fresh message
// buffer per message, and the two retry timers.
#ifndef ASSET_BUNDLE_SERVER_LINK_H
#define ASSET_BUNDLE_SERVER_LINK_H

#include <cstdint>
#include <new>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/asset_bundle_platform.h"
#include "message_sequence.h"

namespace asset_bundle_client {

// The source tag of every tracked allocation of the library.
inline constexpr const char ALLOC_FILE[] = "low/asset_bundle/asset_bundle_api";
inline constexpr const char SERVER_ENDPOINT[] = "asset_bundle_api_server";

// The library's one IPC handle (0 until the first message opens it), and the
// timer objects of the check-and-download and registration retries. The
// timer words are only ever passed by address to the platform.
extern kelipc_handle ipc_handle;
extern ctimer check_timer;
extern ctimer reregister_timer;

// A new message buffer, opening the IPC handle and installing the receive
// callback first when there is none; null when either fails.
cmdbuf *acquire_cmdbuf();
void release_cmdbuf(cmdbuf *buf);

// Hands a built message to the IPC layer: 0 when it took it, else the IPC
// layer's negative result.
int send_to_server(const cmdbuf *buf);

// ctimer_setup_internal(0, timer, 2, 2, first, second, callback, extra, 0, 0).
int arm_timer(ctimer *timer, int first, int second, ctimer_cb callback, int extra);

struct send_outcome {
    bool had_buffer;  // false: no buffer, no sequence number used, nothing built
    int result;       // with a buffer: 0 sent, -1 not built, or the IPC layer's refusal
};

// The order every sender follows: a buffer, a sequence number, the build
// (build(buf, seq) returns 0 or -1; running out of memory while building
// counts as not built), the send if it was built, and the buffer's release.
template <typename Build>
send_outcome send_message(Build &&build) {
    cmdbuf *buf = acquire_cmdbuf();
    if (buf == nullptr) return {false, -1};
    uint32_t seq = next_msg_seq();
    int result;
    try {
        result = build(buf, seq);
    } catch (const std::bad_alloc &) {
        result = -1;
    }
    if (result == 0) result = send_to_server(buf);
    release_cmdbuf(buf);
    return {true, result};
}

}  // namespace asset_bundle_client

#endif
