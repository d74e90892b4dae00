// Timers of the Linux platform: ctimer objects driven by the loop.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "peer.h"

namespace linux_platform_test {
namespace {

using clock_type = std::chrono::steady_clock;

std::vector<std::string> fired;
std::vector<clock_type::time_point> fired_at;
ctimer timer_a, timer_b, timer_c;
int rearm_left = 0;

void fire_a() { fired.push_back("a"), fired_at.push_back(clock_type::now()); }
void fire_b() { fired.push_back("b"), fired_at.push_back(clock_type::now()); }
void fire_c() { fired.push_back("c"), fired_at.push_back(clock_type::now()); }

// Unit 1 (seconds), scaled by 0.01: one value is 10 ms.
int arm(ctimer *timer, int value, ctimer_cb cb) {
    return ctimer_setup_internal(0, timer, 2, 2, value, 1, cb, 0, 0, 0);
}

class linux_timers : public runtime_dir_test {
  protected:
    void SetUp() override {
        runtime_dir_test::SetUp();
        fired.clear();
        fired_at.clear();
    }
    void TearDown() override {
        for (ctimer *t : {&timer_a, &timer_b, &timer_c}) ctimer_unsetup_internal(t, 2);
        EXPECT_EQ(ab_loop_timers_armed(), 0);
        runtime_dir_test::TearDown();
    }
};

TEST_F(linux_timers, setup_returns_1_and_marks_the_word_until_it_fires) {
    EXPECT_EQ(ab_loop_timers_armed(), 0);
    EXPECT_EQ(arm(&timer_a, 1, fire_a), 1);
    EXPECT_NE(timer_a, 0u);
    EXPECT_EQ(ab_loop_timers_armed(), 1);
    EXPECT_TRUE(fired.empty()) << "never from inside the setup";
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }));
    EXPECT_EQ(timer_a, 0u);
    EXPECT_EQ(ab_loop_timers_armed(), 0);
    pump_for(30);
    EXPECT_EQ(fired.size(), 1u) << "one-shot";
}

TEST_F(linux_timers, unsetup_returns_0_and_stops_the_timer) {
    EXPECT_EQ(arm(&timer_a, 1, fire_a), 1);
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0);
    EXPECT_EQ(timer_a, 0u);
    EXPECT_EQ(ab_loop_timers_armed(), 0);
    pump_for(40);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0) << "an idle timer: harmless";
    EXPECT_EQ(ctimer_unsetup_internal(&timer_b, 2), 0) << "never set up: harmless";
}

TEST_F(linux_timers, unsetup_releases_the_descriptor) {
    ab_loop_get_fd();
    int before = open_fd_count();
    EXPECT_EQ(arm(&timer_a, 1, fire_a), 1);
    EXPECT_EQ(arm(&timer_a, 2, fire_a), 1) << "re-arming keeps its one timerfd";
    EXPECT_EQ(open_fd_count(), before + 1);
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0);
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(linux_timers, bad_arguments_are_refused) {
    EXPECT_EQ(ctimer_setup_internal(0, nullptr, 2, 2, 1, 1, fire_a, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, 1, 1, nullptr, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, -1, 1, fire_a, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, 1, 7, fire_a, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_unsetup_internal(nullptr, 2), -EINVAL);
    EXPECT_EQ(ab_loop_timers_armed(), 0);
}

TEST_F(linux_timers, timers_fire_in_order_of_expiry) {
    EXPECT_EQ(arm(&timer_a, 3, fire_a), 1);
    EXPECT_EQ(arm(&timer_b, 1, fire_b), 1);
    EXPECT_EQ(arm(&timer_c, 2, fire_c), 1);
    ASSERT_TRUE(pump_until([] { return fired.size() == 3; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(linux_timers, timers_due_in_one_batch_run_in_order_of_expiry) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    ctimer_setup_internal(0, &timer_c, 2, 2, 3, 0, fire_c, 0, 0, 0);  // unit 0: ms
    ctimer_setup_internal(0, &timer_a, 2, 2, 1, 0, fire_a, 0, 0, 0);
    ctimer_setup_internal(0, &timer_b, 2, 2, 2, 0, fire_b, 0, 0, 0);
    usleep(20000);  // all three due before the loop looks
    EXPECT_EQ(ab_loop_dispatch(), 3);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(linux_timers, arming_an_armed_timer_restarts_it) {
    auto start = clock_type::now();
    EXPECT_EQ(arm(&timer_a, 10, fire_a), 1);  // 100 ms
    pump_for(60);
    auto rearmed = clock_type::now();
    EXPECT_EQ(arm(&timer_a, 10, fire_a), 1);
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }));
    EXPECT_GE(fired_at[0] - rearmed, std::chrono::milliseconds(100));
    EXPECT_GE(fired_at[0] - start, std::chrono::milliseconds(160));
    pump_for(50);
    EXPECT_EQ(fired.size(), 1u) << "the first expiry is gone";
}

TEST_F(linux_timers, rearming_drops_an_expiry_the_loop_has_not_handled) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    ctimer_setup_internal(0, &timer_a, 2, 2, 1, 0, fire_a, 0, 0, 0);
    usleep(10000);  // due, not yet dispatched
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, 300, 0, fire_a, 0, 0, 0), 1);
    EXPECT_EQ(ab_loop_dispatch(), 0);
    EXPECT_TRUE(fired.empty());
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }));
}

void rearm_self() {
    fired.push_back("self");
    EXPECT_EQ(timer_a, 0u) << "idle while its callback runs";
    if (--rearm_left > 0) {
        EXPECT_EQ(arm(&timer_a, 1, rearm_self), 1);
    }
}

TEST_F(linux_timers, callback_may_arm_its_own_timer_again) {
    rearm_left = 3;
    arm(&timer_a, 1, rearm_self);
    ASSERT_TRUE(pump_until([] { return fired.size() == 3; }));
    pump_for(30);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(ab_loop_timers_armed(), 0);
}

void unsetup_own_then_arm_again() {
    fired.push_back("own");
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0);
    if (fired.size() < 2) {
        EXPECT_EQ(arm(&timer_a, 1, unsetup_own_then_arm_again), 1);
    }
}

TEST_F(linux_timers, callback_may_cancel_and_set_up_its_own_timer) {
    arm(&timer_a, 1, unsetup_own_then_arm_again);
    ASSERT_TRUE(pump_until([] { return fired.size() == 2; }));
    EXPECT_EQ(ab_loop_timers_armed(), 0);
}

void cancel_b() {
    fired.push_back("a");
    ctimer_unsetup_internal(&timer_b, 2);
}

TEST_F(linux_timers, callback_may_cancel_a_timer_due_in_the_same_batch) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    ctimer_setup_internal(0, &timer_a, 2, 2, 1, 0, cancel_b, 0, 0, 0);
    ctimer_setup_internal(0, &timer_b, 2, 2, 2, 0, fire_b, 0, 0, 0);
    usleep(10000);
    EXPECT_EQ(ab_loop_dispatch(), 1);
    pump_for(20);
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
}

TEST_F(linux_timers, values_scale_with_asset_bundle_time_scale) {
    struct row {
        const char *scale;
        int value, unit;
        int at_least_ms, at_most_ms;
    };
    const row rows[] = {
        {"0.01", 8, 1, 80, 1000},   // 8 s -> 80 ms
        {"0.001", 8, 1, 8, 500},    // 8 s -> 8 ms
        {"1", 30, 0, 30, 1000},     // unit 0: milliseconds
        {"0.5", 60, 0, 30, 1000},
        {"junk", 20, 0, 20, 1000},  // not a number: factor 1
        {"0", 20, 0, 20, 1000},     // not positive: factor 1
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("scale ") + r.scale + ", value " + std::to_string(r.value));
        setenv("ASSET_BUNDLE_TIME_SCALE", r.scale, 1);
        fired.clear();
        fired_at.clear();
        auto start = clock_type::now();
        ctimer_setup_internal(0, &timer_a, 2, 2, r.value, r.unit, fire_a, 0, 0, 0);
        ASSERT_TRUE(pump_until([] { return !fired.empty(); }, r.at_most_ms + 1000));
        EXPECT_GE(fired_at[0] - start, std::chrono::milliseconds(r.at_least_ms));
        EXPECT_LE(fired_at[0] - start, std::chrono::milliseconds(r.at_most_ms));
    }
}

TEST_F(linux_timers, value_0_fires_on_the_next_dispatch_not_before) {
    EXPECT_EQ(arm(&timer_a, 0, fire_a), 1);
    EXPECT_TRUE(fired.empty());
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }, 200));
}

}  // namespace
}  // namespace linux_platform_test
