// The Linux platform in a forked child: its own loop and connections, and the
// parent's descriptors left alone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "peer.h"

namespace linux_platform_test {
namespace {

ctimer parent_timer;
int parent_timer_fired = 0;
void on_parent_timer() { ++parent_timer_fired; }

ctimer child_timer;
int child_timer_fired = 0;
void on_child_timer() { ++child_timer_fired; }

class linux_platform_fork : public runtime_dir_test {
  protected:
    void SetUp() override {
        runtime_dir_test::SetUp();
        parent_timer_fired = child_timer_fired = 0;
    }
    void TearDown() override {
        ctimer_unsetup_internal(&parent_timer, 2);
        runtime_dir_test::TearDown();
    }
};

// Waits for the child and gives its exit status (-1: it did not exit).
int child_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(linux_platform_fork, the_child_never_touches_the_parents_descriptors) {
    signal(SIGPIPE, SIG_DFL);
    peer p;
    p.listen();
    received parent_got;
    kelipc_handle handle = kelipc_create(0);
    ASSERT_EQ(kelipc_msg_ret_register(handle, record_packet, &parent_got), 0);
    ASSERT_EQ(kelipc_msg_send(handle, server_endpoint, "hi", 2), 0);
    ASSERT_TRUE(p.accept());
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    // A packet waits for the parent, and a timer (20 s scaled to 200 ms) is armed.
    ASSERT_EQ(p.send(bytes(20, 3)), 20);
    ASSERT_EQ(ctimer_setup_internal(0, &parent_timer, 0, 0, 20000, 0, on_parent_timer, 0, 0, 0), 1);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Everything the child does with the inherited platform: run the
        // loop, drop the timer, send on the handle, drop it; then a timer of
        // its own.
        received child_got;
        kelipc_msg_ret_register(handle, record_packet, &child_got);
        pump_for(50);
        int fault = child_got.packets.empty() ? 0 : 1;  // the parent's packet
        ctimer_unsetup_internal(&parent_timer, 0);
        if (kelipc_msg_send(handle, server_endpoint, "child", 5) != 0) fault |= 2;
        kelipc_destroy(handle);
        ctimer_setup_internal(0, &child_timer, 0, 0, 0, 0, on_child_timer, 0, 0, 0);
        if (!pump_until([] { return child_timer_fired == 1; }, 2000)) fault |= 4;
        _exit(fault);
    }
    EXPECT_EQ(child_status(pid), 0) << "1: read the parent's packet, 2: send failed, "
                                       "4: own timer did not fire";
    // The child's send came on a connection of its own.
    peer from_child;
    ASSERT_TRUE(p.accept_into(from_child));
    ASSERT_TRUE(from_child.receive(packet));
    EXPECT_EQ(packet, std::vector<uint8_t>({'c', 'h', 'i', 'l', 'd'}));
    // The parent's loop still has its connection and its timer.
    ASSERT_TRUE(pump_until([&] { return parent_got.packets.size() == 1 && parent_timer_fired == 1; }));
    EXPECT_EQ(parent_got.packets[0], bytes(20, 3));
    EXPECT_EQ(kelipc_msg_send(handle, server_endpoint, "again", 5), 0);
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet.size(), 5u);
    EXPECT_EQ(kelipc_destroy(handle), 0);
}

void count_run(void *user_data) { ++*static_cast<int *>(user_data); }

TEST_F(linux_platform_fork, the_child_keeps_the_timers_on_a_timerfd_of_its_own) {
    using namespace std::chrono;
    ab_loop_get_fd();
    // A timer object due in 200 ms (20 s scaled) and a timeout due in a minute.
    const auto due_at = steady_clock::now() + milliseconds(200);
    ASSERT_EQ(ctimer_setup_internal(0, &parent_timer, 0, 0, 20, 1, on_parent_timer, 0, 0, 0), 1);
    int timeout_runs = 0;
    const int timeout = ab_loop_add_timeout(60000, count_run, &timeout_runs);
    ASSERT_GT(timeout, 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fault = 0;
        ab_loop_get_fd();  // the first call: the child's own loop
        if (open_timerfd_count() != 1) fault |= 1;  // the parent's closed, one made
        if (ab_loop_timers_armed() != 1) fault |= 2;
        // Its copy of the timer wakes its loop when it was due, not before.
        if (!loop_fd_readable(5000) || steady_clock::now() < due_at) fault |= 4;
        if (ab_loop_dispatch() != 1 || parent_timer_fired != 1) fault |= 8;
        // What it changes stays its own: its timerfd now waits a minute.
        ctimer_setup_internal(0, &child_timer, 0, 0, 6000, 1, on_child_timer, 0, 0, 0);
        if (ab_loop_cancel_timeout(timeout) != 0) fault |= 16;
        _exit(fault);
    }
    EXPECT_EQ(child_status(pid), 0) << "1: not one timerfd, 2: timer lost, 4: not woken when due, "
                                       "8: timer did not run, 16: timeout lost";
    // The parent's timerfd is as the parent set it.
    ASSERT_TRUE(loop_fd_readable(5000));
    EXPECT_GE(steady_clock::now(), due_at);
    EXPECT_EQ(ab_loop_dispatch(), 1);
    EXPECT_EQ(parent_timer_fired, 1);
    EXPECT_EQ(ab_loop_cancel_timeout(timeout), 0) << "the child cancelled its own copy";
    EXPECT_EQ(timeout_runs, 0);
}

}  // namespace
}  // namespace linux_platform_test
