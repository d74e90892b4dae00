// The loop of the Linux platform: embedding through its fd, ab_loop_run and
// ab_loop_stop, the program's fd watches and timeouts.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <vector>

#include "peer.h"

namespace linux_platform_test {
namespace {

// The timer callback takes no argument, so the timer and its count are globals shared by the
// tests; SetUp resets the count and TearDown takes the timer down.
ctimer loop_timer;
int loop_timer_fired = 0;
void on_loop_timer() { ++loop_timer_fired; }

class linux_event_loop : public runtime_dir_test {
  protected:
    void SetUp() override {
        runtime_dir_test::SetUp();
        loop_timer_fired = 0;
        // Non-blocking because on_pipe reads until nothing is left; on a blocking pipe whose write
        // end is open, that last read would never return.
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    }
    void TearDown() override {
        // The result is ignored, since many tests never add a watch or have already removed it. It
        // comes before close() so that no watch outlives its descriptor, whose number the system
        // may hand out again.
        ab_loop_remove_fd(pipe_fds[0]);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        ctimer_unsetup_internal(&loop_timer, 2);
        runtime_dir_test::TearDown();
    }
    int pipe_fds[2] = {-1, -1};
};

TEST_F(linux_event_loop, get_fd_is_stable_and_idle_when_nothing_is_due) {
    int fd = ab_loop_get_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ab_loop_get_fd(), fd);
    EXPECT_FALSE(loop_fd_readable(20));
    EXPECT_EQ(ab_loop_dispatch(), 0);
}

TEST_F(linux_event_loop, poll_on_the_loop_fd_then_dispatch_runs_a_timer) {
    ASSERT_EQ(ctimer_setup_internal(0, &loop_timer, 2, 2, 2, 1, on_loop_timer, 0, 0, 0), 1);
    // Polled with no wait right after the setup: the timer must not count as due yet. The 2000 ms
    // below are only an upper limit, as poll() returns as soon as the fd becomes readable.
    EXPECT_FALSE(loop_fd_readable(0));
    ASSERT_TRUE(loop_fd_readable(2000));
    EXPECT_EQ(ab_loop_dispatch(), 1);
    EXPECT_EQ(loop_timer_fired, 1);
    EXPECT_FALSE(loop_fd_readable(0)) << "nothing left";
}

TEST_F(linux_event_loop, poll_on_the_loop_fd_then_dispatch_delivers_a_packet) {
    received got;
    kelipc_handle h = kelipc_create(0);
    kelipc_msg_ret_register(h, record_packet, &got);
    peer p;
    p.listen();
    const auto hello = bytes(3);
    ASSERT_EQ(kelipc_msg_send(h, server_endpoint, hello.data(), 3), 0);
    ASSERT_TRUE(p.accept());
    EXPECT_FALSE(loop_fd_readable(0));
    ASSERT_EQ(p.send(bytes(50)), 50);
    // An application loop of its own: plain poll() on the loop's fd.
    int dispatched = 0;
    // At most 100 polls of 20 ms, about two seconds, before the test gives up on the packet.
    for (int i = 0; i < 100 && got.packets.empty(); ++i)
        if (loop_fd_readable(20)) dispatched += ab_loop_dispatch();
    // One packet counts as one in the result of ab_loop_dispatch(), however many polls it took.
    EXPECT_EQ(dispatched, 1);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0], bytes(50));
    EXPECT_FALSE(loop_fd_readable(0));
    kelipc_destroy(h);
}

TEST_F(linux_event_loop, run_delivers_packets_until_a_callback_stops_it) {
    received got;
    got.on_packet = [&](kelipc_handle) {
        if (got.packets.size() == 3) ab_loop_stop();
    };
    kelipc_handle h = kelipc_create(0);
    kelipc_msg_ret_register(h, record_packet, &got);
    peer p;
    p.listen();
    const auto hello = bytes(3);
    ASSERT_EQ(kelipc_msg_send(h, server_endpoint, hello.data(), 3), 0);
    ASSERT_TRUE(p.accept());
    // All five packets are queued before the loop runs, so the stop at the third leaves exactly
    // two for the dispatch after the run.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(p.send(bytes(10, uint8_t(i))), 10);
    EXPECT_EQ(ab_loop_run(), 0);
    EXPECT_EQ(got.packets.size(), 3u) << "ab_loop_run returned after the stopping callback";
    EXPECT_EQ(ab_loop_dispatch(), 2);
    EXPECT_EQ(got.packets.size(), 5u);
    kelipc_destroy(h);
}

TEST_F(linux_event_loop, dispatch_wait_waits_at_most_its_timeout) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ab_loop_dispatch_wait(30), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is a little under the 30 ms asked for, and the upper one is wide enough for
    // a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(25));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// Counts its runs through user_data before it stops the loop, so a test can tell how many
// callbacks ran in a single run.
void stop_loop(void *user_data) {
    ++*static_cast<int *>(user_data);
    ab_loop_stop();
}

TEST_F(linux_event_loop, run_returns_after_the_callback_that_stops_it) {
    int stops = 0;
    ASSERT_GT(ab_loop_add_timeout(10, stop_loop, &stops), 0);
    EXPECT_EQ(ab_loop_run(), 0);
    EXPECT_EQ(stops, 1);
    // Runs again, and ab_loop_stop outside a run has no effect on the next.
    ab_loop_stop();
    ASSERT_GT(ab_loop_add_timeout(10, stop_loop, &stops), 0);
    EXPECT_EQ(ab_loop_run(), 0);
    EXPECT_EQ(stops, 2);
}

// Two timeouts are due at once and the first callback stops the loop. The other must neither run
// in the same ab_loop_run() nor get lost; the sums leave open which of the two goes first.
TEST_F(linux_event_loop, stop_leaves_the_rest_of_a_batch_for_later) {
    int first = 0, second = 0;
    ab_loop_add_timeout(0, stop_loop, &first);
    ab_loop_add_timeout(0, stop_loop, &second);
    // Sleeps without dispatching, so both timeouts are overdue when the run starts and fall into
    // one batch.
    let_deadlines_pass(5);
    EXPECT_EQ(ab_loop_run(), 0);
    EXPECT_EQ(first + second, 1);
    EXPECT_EQ(ab_loop_dispatch(), 1);
    EXPECT_EQ(first + second, 2);
}

void count_timeout(void *user_data) { ++*static_cast<int *>(user_data); }

TEST_F(linux_event_loop, timeouts_are_one_shot_and_cancellable) {
    int a = 0, b = 0;
    int id_a = ab_loop_add_timeout(5, count_timeout, &a);
    int id_b = ab_loop_add_timeout(5, count_timeout, &b);
    ASSERT_GT(id_a, 0);
    ASSERT_GT(id_b, 0);
    EXPECT_NE(id_a, id_b);
    EXPECT_EQ(ab_loop_cancel_timeout(id_b), 0);
    EXPECT_EQ(ab_loop_cancel_timeout(id_b), -ENOENT);
    // Much longer than the 5 ms deadline, so a timeout that repeated, or that ran in spite of
    // being cancelled, would show in the counts.
    pump_for(40);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(ab_loop_cancel_timeout(id_a), -ENOENT) << "gone once it ran";
    EXPECT_EQ(ab_loop_add_timeout(5, nullptr, nullptr), -EINVAL);
}

struct canceller {
    int other_id = 0;
    int ran = 0;
};
// Expects the other timeout to be still cancellable, though its deadline has passed as well; a
// result of 0 means it had not run.
void cancel_other(void *user_data) {
    auto *c = static_cast<canceller *>(user_data);
    ++c->ran;
    EXPECT_EQ(ab_loop_cancel_timeout(c->other_id), 0);
}

// The deadlines are 1 and 2 ms and the sleep is 10 ms, so one dispatch finds both due. The earlier
// callback cancels the later, which must then be skipped: the dispatch counts 1, with first.ran at
// 1 and second.ran at 0.
TEST_F(linux_event_loop, cancelling_a_timeout_due_in_the_same_batch_is_safe) {
    canceller first, second;
    int id_first = ab_loop_add_timeout(1, cancel_other, &first);
    int id_second = ab_loop_add_timeout(2, cancel_other, &second);
    // The ids are known only after both timeouts are added. Filling them in here is early enough,
    // because no callback runs until the dispatch below.
    first.other_id = id_second;
    second.other_id = id_first;
    let_deadlines_pass(10);
    EXPECT_EQ(ab_loop_dispatch(), 1);
    EXPECT_EQ(first.ran, 1);
    EXPECT_EQ(second.ran, 0);
}

struct watch_log {
    std::vector<uint32_t> events;
    bool remove_self = false;
};
void on_pipe(int fd, uint32_t events, void *user_data) {
    auto *log = static_cast<watch_log *>(user_data);
    log->events.push_back(events);
    char buf[64];
    // Empties the pipe, as unread bytes would keep it readable. The loop ends on -1 when nothing
    // is left, or on 0 once the write end is closed.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    if (log->remove_self) {
        EXPECT_EQ(ab_loop_remove_fd(fd), 0);
    }
}

TEST_F(linux_event_loop, fd_watch_reports_ready_bits) {
    watch_log log;
    ASSERT_EQ(ab_loop_add_fd(pipe_fds[0], EPOLLIN, on_pipe, &log), 0);
    EXPECT_EQ(ab_loop_add_fd(pipe_fds[0], EPOLLIN, on_pipe, &log), -EEXIST);
    EXPECT_EQ(ab_loop_dispatch(), 0);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(ab_loop_dispatch_wait(1000), 1);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_TRUE(log.events[0] & EPOLLIN);
    // epoll reports EPOLLHUP even when it was not asked for, so the watch for EPOLLIN alone must
    // still pass this bit on.
    close(pipe_fds[1]);
    // Keeps TearDown from closing this number a second time, when it might belong to another
    // descriptor.
    pipe_fds[1] = -1;
    EXPECT_EQ(ab_loop_dispatch_wait(1000), 1);
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_TRUE(log.events[1] & EPOLLHUP);
    EXPECT_EQ(ab_loop_remove_fd(pipe_fds[0]), 0);
    EXPECT_EQ(ab_loop_remove_fd(pipe_fds[0]), -ENOENT);
    EXPECT_EQ(ab_loop_dispatch(), 0);
}

TEST_F(linux_event_loop, fd_watch_may_remove_itself_from_its_callback) {
    watch_log log;
    log.remove_self = true;
    ASSERT_EQ(ab_loop_add_fd(pipe_fds[0], EPOLLIN, on_pipe, &log), 0);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(ab_loop_dispatch_wait(1000), 1);
    // This byte stays unread in the pipe, so a watch that was still registered would be called
    // again.
    ASSERT_EQ(write(pipe_fds[1], "y", 1), 1);
    EXPECT_EQ(ab_loop_dispatch_wait(20), 0);
    EXPECT_EQ(log.events.size(), 1u);
}

TEST_F(linux_event_loop, fd_watch_bad_arguments_are_refused) {
    EXPECT_EQ(ab_loop_add_fd(-1, EPOLLIN, on_pipe, nullptr), -EINVAL);
    EXPECT_EQ(ab_loop_add_fd(pipe_fds[0], EPOLLIN, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(ab_loop_add_fd(12345, EPOLLIN, on_pipe, nullptr), -EBADF);
    EXPECT_EQ(ab_loop_remove_fd(12345), -ENOENT);
}

// Stores 1 if both calls gave -EBUSY and 0 otherwise. It never stores -1, which lets the test use
// -1 for "has not run yet".
void dispatch_inside(void *user_data) {
    *static_cast<int *>(user_data) = ab_loop_dispatch() == -EBUSY && ab_loop_run() == -EBUSY;
}

TEST_F(linux_event_loop, dispatch_and_run_from_inside_a_callback_are_refused) {
    int refused = -1;
    ab_loop_add_timeout(0, dispatch_inside, &refused);
    ASSERT_TRUE(pump_until([&] { return refused != -1; }));
    EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace linux_platform_test
