/*
 * Serves the library's platform calls from a few file-local variables, which a benchmark sets or
 * reads through the stub_platform functions. Callbacks handed over by the library are stored and
 * not run here, so the benchmark calls them itself. The variables have no lock.
 */
#include "stub_platform.h"

#include <cstdlib>
#include <cstring>

namespace {

int send_result = 0;
uint8_t sent[1024];
uint32_t sent_size = 0;
kelipc_receive_cb receive = nullptr;
ctimer_cb armed = nullptr;

}  // namespace

namespace stub_platform {

void set_send_result(int result) { send_result = result; }
const uint8_t *last_sent() { return sent; }
uint32_t last_sent_size() { return sent_size; }
kelipc_receive_cb receive_callback() { return receive; }
ctimer_cb armed_callback() { return armed; }

}  // namespace stub_platform

extern "C" {

kelipc_handle kelipc_create(uint32_t) { return 1; }
int kelipc_msg_ret_register(kelipc_handle, kelipc_receive_cb cb, void *) {
    receive = cb;
    return 0;
}
int kelipc_destroy(kelipc_handle) { return 0; }
int kelipc_msg_send(kelipc_handle, const char *, const void *data, uint32_t size) {
    // Refusing comes before the copy, so last_sent() keeps the previous message.
    if (send_result < 0) return send_result;
    // 1024 bytes still fit; 1025 are refused even when the set result is 0.
    if (size > sizeof sent) return -1;
    std::memcpy(sent, data, size);
    sent_size = size;
    return 0;
}
int ctimer_setup_internal(int, ctimer *timer, int, int, int, int, ctimer_cb callback, int, int,
                          int) {
    *timer = 1;
    // Outlives ctimer_unsetup_internal, which zeroes only the timer.
    armed = callback;
    return 0;
}
int ctimer_unsetup_internal(ctimer *timer, int) {
    *timer = 0;
    return 0;
}
void *slab_dcalloc(size_t count, size_t size, const char *, int) { return std::calloc(count, size); }
// strdup allocates with malloc, so slab_cbcontext_free can release it.
char *slab_dstrdup(const char *text, const char *, int) { return strdup(text); }
void slab_cbcontext_free(void *block, const char *, int) { std::free(block); }
int debug_gethandle(const char *) { return 1; }
int cstr_is_set(const char *text) { return text != nullptr && text[0] != '\0'; }

}  // extern "C"
