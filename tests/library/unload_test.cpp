// A process that unloads the library while the platform still holds its
// timers and receive callback keeps working: the library stays mapped.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/test_platform.h"

namespace library_test {
namespace {

namespace tp = test_platform;

// New content for "maps" (paths /a and /b, flag false, version 2), written
// out by hand: this program does not link the library's builders.
const std::vector<uint8_t> new_content_for_maps = {
    0x00, 0x00, 0x00, 0x00, 0x04, 0x07, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05, 'm', 'a',
    'p',  's',  0x00, 0x01, 0x00, 0x03, '/',  'a',  0x00, 0x01, 0x00, 0x03, '/',  'b', 0x00,
    0x08, 0x00, 0x01, 0x00, 0x02, '2',  0x00};

using register_fn = int (*)(const char *, const char *, const char *, uint32_t, uint32_t,
                            asset_bundle_new_content_cb, void *);
using check_fn = int (*)();
using registered_fn = int (*)(const char *);

int callbacks_seen = 0;
size_t calls_at_exit_check = 0;
registered_fn registered = nullptr;

asset_bundle_activation count_callback(const char *, const char *, const char *, bool,
                                       const char *, void *) {
    ++callbacks_seen;
    return 1;
}

// Registered before the library is loaded, so it runs after anything the
// library could have registered for exit: no platform call may have
// happened since, and nothing was torn down (the registration is still there).
void check_no_call_at_exit() {
    if (tp::call_count() != calls_at_exit_check) _exit(3);
    if (registered("maps") != 1) _exit(4);
}

int run_child() {
    std::atexit(check_no_call_at_exit);
    void *library = dlopen(ASSET_BUNDLE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 10;
    auto reg = reinterpret_cast<register_fn>(dlsym(library, "asset_bundle_register"));
    auto check = reinterpret_cast<check_fn>(dlsym(library, "asset_bundle_check_and_download"));
    registered = reinterpret_cast<registered_fn>(dlsym(library, "asset_bundle_registered"));
    if (reg == nullptr || check == nullptr || registered == nullptr) return 11;

    tp::set_send_result(-1);
    if (reg("maps", nullptr, "1", 1, 0, count_callback, nullptr) != 0) return 12;
    check();
    if (!tp::timer_armed_with_value(6) || !tp::timer_armed_with_value(8)) return 13;
    if (!tp::receive_callback_installed()) return 14;

    size_t calls_before_unload = tp::call_count();
    if (dlclose(library) != 0) return 15;
    if (tp::call_count() != calls_before_unload) return 16;

    tp::set_send_result(0);
    if (!tp::fire_timer(6) || !tp::fire_timer(8)) return 17;
    if (tp::deliver(new_content_for_maps) != 0) return 18;
    if (callbacks_seen != 1) return 19;
    calls_at_exit_check = tp::call_count();
    return 0;
}

TEST(Unload, dlclose_with_armed_timers_and_installed_callback_keeps_working) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(run_child());
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "child step that failed: " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace library_test
