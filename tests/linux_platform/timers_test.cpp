// Timers of the Linux platform: ctimer objects and timeouts, driven by the
// loop's one timerfd.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"

namespace linux_platform_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Arms timer objects and timeouts, dispatches the loop, and checks what ran, in which order and
// how early. Callbacks append a name to `fired`, and most also a time to `fired_at`; these are
// globals because a timer object's callback takes no argument, so they are cleared before each
// test and between table cases. Tests about batches let the deadlines pass without dispatching and
// then dispatch once, while the others pump until the expected callbacks have run. Where delays
// must be real milliseconds, a test sets the time scale to 1 over the fixture's 0.01. Timer
// objects are global too, and TearDown disarms them.
std::vector<std::string> fired;
std::vector<clock_type::time_point> fired_at;
// A timer word is nonzero while armed and 0 when idle. Static storage starts these at 0, so
// unsetup may be called on one that was never set up.
ctimer timer_a, timer_b;
// Runs that rearm_self still has to make, the current one included; set it before arming.
int rearm_left = 0;

void fire_a() { fired.push_back("a"), fired_at.push_back(clock_type::now()); }
void fire_b() { fired.push_back("b"), fired_at.push_back(clock_type::now()); }

// Unit 1 (seconds), scaled by 0.01: one value is 10 ms.
int arm(ctimer *timer, int value, ctimer_cb cb) {
    return ctimer_setup_internal(0, timer, 2, 2, value, 1, cb, 0, 0, 0);
}
// Unit 0: milliseconds, scaled too.
int arm_ms(ctimer *timer, int value, ctimer_cb cb) {
    return ctimer_setup_internal(0, timer, 2, 2, value, 0, cb, 0, 0, 0);
}

// Timer objects for the tables below, each with a callback of its own that
// records its name.
constexpr int slots = 6;
ctimer slot_timer[slots];
std::string slot_name[slots];
// One function per slot, since the callback gets no argument that tells which timer fired. The
// name is looked up when it runs, so a slot can be renamed for each case.
template <int n>
void fire_slot() {
    fired.push_back(slot_name[n]);
    fired_at.push_back(clock_type::now());
}
const ctimer_cb slot_cb[slots] = {fire_slot<0>, fire_slot<1>, fire_slot<2>,
                                  fire_slot<3>, fire_slot<4>, fire_slot<5>};
// The name is read only when the timeout runs, so the string passed as user data must live until
// then; the tests pass literals.
void fire_timeout(void *name) {
    fired.push_back(static_cast<const char *>(name));
    fired_at.push_back(clock_type::now());
}

class linux_timers : public runtime_dir_test {
  protected:
    void SetUp() override {
        runtime_dir_test::SetUp();
        fired.clear();
        fired_at.clear();
    }
    void TearDown() override {
        // Unsetup on an idle timer is harmless, so all of them can be swept whatever the test
        // used. Timeouts are not swept: a test cancels its own or lets them run.
        for (ctimer *t : {&timer_a, &timer_b}) ctimer_unsetup_internal(t, 2);
        for (ctimer &t : slot_timer) ctimer_unsetup_internal(&t, 2);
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
    // Three times the 10 ms delay, so a timer that repeated would have fired again.
    pump_for(30);
    EXPECT_EQ(fired.size(), 1u) << "one-shot";
}

TEST_F(linux_timers, unsetup_returns_0_and_stops_the_timer) {
    EXPECT_EQ(arm(&timer_a, 1, fire_a), 1);
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0);
    EXPECT_EQ(timer_a, 0u);
    EXPECT_EQ(ab_loop_timers_armed(), 0);
    // The cancelled timer was due after 10 ms; 40 ms gives a leftover expiry time to show.
    pump_for(40);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0) << "an idle timer: harmless";
    EXPECT_EQ(ctimer_unsetup_internal(&timer_b, 2), 0) << "never set up: harmless";
}

void count_timeout(void *user_data) { ++*static_cast<int *>(user_data); }

TEST_F(linux_timers, ten_thousand_timeouts_and_the_timer_objects_share_the_loops_one_timerfd) {
    // Brings the loop and its descriptors into being first, so that `before` already includes
    // them.
    ab_loop_get_fd();
    const int before = open_fd_count();
    EXPECT_EQ(open_timerfd_count(), 1) << "the loop's own";
    std::vector<int> ids;
    int ran = 0;
    // Delays of 60000 to 69999, so a timerfd for each timeout or each distinct delay would show in
    // the descriptor count.
    for (int i = 0; i < 10000; ++i)
        ids.push_back(ab_loop_add_timeout(60000 + i, count_timeout, &ran));
    EXPECT_EQ(arm(&timer_a, 1000, fire_a), 1);
    // Arms the same object again, from 10 s to 20 s after scaling; replacing a deadline must not
    // take a descriptor either.
    EXPECT_EQ(arm(&timer_a, 2000, fire_a), 1);
    EXPECT_EQ(arm_ms(&timer_b, 0, fire_b), 1);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(open_timerfd_count(), 1);
    // Only timer_b, armed with 0, is due; everything else must stay pending.
    ASSERT_TRUE(pump_until([] { return fired.size() == 1; }));
    // Each cancel must find its timeout still pending. They hold a pointer to the local `ran`, so
    // none may be left when the test returns.
    for (int id : ids) ASSERT_EQ(ab_loop_cancel_timeout(id), 0);
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(ran, 0);
}

// Each call spoils one argument of an otherwise valid setup: null timer, null callback, negative
// value, unit 7. The count of 0 at the end shows that a refused call arms nothing.
TEST_F(linux_timers, bad_arguments_are_refused) {
    EXPECT_EQ(ctimer_setup_internal(0, nullptr, 2, 2, 1, 1, fire_a, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, 1, 1, nullptr, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, -1, 1, fire_a, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, 1, 7, fire_a, 0, 0, 0), -EINVAL);
    EXPECT_EQ(ctimer_unsetup_internal(nullptr, 2), -EINVAL);
    EXPECT_EQ(ab_loop_timers_armed(), 0);
}

// One timer of an ordering case: a timer object (unit 0, time scale 1) or a
// timeout, with its delay in milliseconds.
struct timer_spec {
    const char *name;
    bool timeout;
    int delay_ms;
};
// The moments around its arming: its deadline lies between before + delay
// and after + delay.
struct arming {
    std::string name;
    clock_type::time_point before, after;
    std::chrono::milliseconds delay;
};

// Timer objects take slots from 0 upwards, so a list may hold at most `slots` of them; timeouts
// use none. The clock is read on both sides of each arming call, because the moment the loop
// itself uses is not visible: read at 0 and 1 ms around a 5 ms timer, the deadline lies between 5
// and 6 ms.
std::vector<arming> arm_in_turn(const std::vector<timer_spec> &timers) {
    std::vector<arming> armed;
    int slot = 0;
    for (const timer_spec &t : timers) {
        auto before = clock_type::now();
        if (t.timeout) {
            // The cast only fits the void pointer; fire_timeout does not write through it. An id
            // is positive on success.
            EXPECT_GT(ab_loop_add_timeout(uint32_t(t.delay_ms), fire_timeout,
                                          const_cast<char *>(t.name)), 0);
        } else {
            slot_name[slot] = t.name;
            EXPECT_EQ(arm_ms(&slot_timer[slot], t.delay_ms, slot_cb[slot]), 1);
            ++slot;
        }
        armed.push_back({t.name, before, clock_type::now(), std::chrono::milliseconds(t.delay_ms)});
    }
    return armed;
}

// Checks `fired` against every order the clock decides: of two timers, the
// one armed first runs first unless its delay is longer (equal deadlines
// run in arming order); the one armed later runs first when even its latest
// deadline comes before the first one's earliest. A pair that the clock
// leaves open (a stall between two armings) is not checked.
void expect_order_of_expiry(const std::vector<arming> &armed) {
    // Stops on a wrong count, since comparing positions would only add noise. Names must be unique
    // within a case, as ran_at returns the first match.
    ASSERT_EQ(fired.size(), armed.size());
    auto ran_at = [](const std::string &name) {
        for (size_t i = 0; i < fired.size(); ++i)
            if (fired[i] == name) return i;
        // A missing name is reported and then ranks behind every timer that ran.
        ADD_FAILURE() << name << " did not run";
        return fired.size();
    };
    for (size_t x = 0; x < armed.size(); ++x) {
        for (size_t y = x + 1; y < armed.size(); ++y) {
            const arming &first = armed[x], &later = armed[y];
            // Needs no look at the times: the clock never goes back, so a timer armed earlier with
            // no longer a delay cannot be due later.
            if (first.delay <= later.delay) {
                // For c (30 ms) armed at 0 and a (0 ms) armed by 1 ms, a's latest deadline of 1 is
                // before c's earliest of 30, so a must run first. Had a stall put a's arming at 40
                // ms, the pair would be skipped.
                EXPECT_LT(ran_at(first.name), ran_at(later.name))
                    << first.name << " was due first (or as soon and armed first)";
            } else if (later.after + later.delay < first.before + first.delay) {
                EXPECT_LT(ran_at(later.name), ran_at(first.name)) << later.name << " was due first";
            }
        }
    }
}

// The latest deadline need not belong to the timer armed last: c with 30 ms, armed first, usually
// expires after b with 15 ms. The added millisecond puts the result past that deadline.
clock_type::time_point all_due(const std::vector<arming> &armed) {
    clock_type::time_point last{};
    for (const arming &a : armed) last = std::max(last, a.after + a.delay);
    return last + std::chrono::milliseconds(1);
}

// The letters follow the expected order of running, as a help to the reader; the check works from
// the delays and arming times alone.
const struct order_case {
    const char *what;
    std::vector<timer_spec> timers;
} order_cases[] = {
    {"equal delays run in arming order, timer objects and timeouts alike",
     {{"a", false, 5}, {"b", true, 5}, {"c", false, 5}, {"d", true, 5}}},
    {"shorter delays armed later run first", {{"c", false, 30}, {"a", true, 0}, {"b", false, 15}}},
    {"next-turn work (delay 0) runs in arming order",
     {{"a", true, 0}, {"b", false, 0}, {"c", true, 0}, {"d", false, 0}}},
    {"mixed",
     {{"e", true, 20}, {"c", false, 10}, {"d", true, 10}, {"a", false, 0}, {"b", true, 0}}},
};

// Arms the timers of each case in turn, lets `run` run them all, and checks
// their order.
void check_order_cases(const std::function<void(const std::vector<arming> &)> &run) {
    // At the fixture's 0.01 the delays of 5 to 30 ms would shrink below a millisecond, and the
    // order check computes with unscaled ones.
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    for (const order_case &c : order_cases) {
        SCOPED_TRACE(c.what);
        fired.clear();
        fired_at.clear();
        const std::vector<arming> armed = arm_in_turn(c.timers);
        run(armed);
        expect_order_of_expiry(armed);
    }
}

// The timers may run over several dispatches here; the next test forces the same cases into one.
TEST_F(linux_timers, timers_fire_in_order_of_expiry) {
    check_order_cases([](const std::vector<arming> &armed) {
        EXPECT_TRUE(pump_until([&] { return fired.size() == armed.size(); }));
    });
}

TEST_F(linux_timers, timers_due_in_one_batch_run_in_order_of_expiry) {
    check_order_cases([](const std::vector<arming> &armed) {
        std::this_thread::sleep_until(all_due(armed));  // the deadlines have passed
        // The return value is the number of callbacks run, so this also proves that a single
        // dispatch handled them all.
        EXPECT_EQ(ab_loop_dispatch(), int(armed.size()));
    });
}

TEST_F(linux_timers, arming_an_armed_timer_restarts_it) {
    auto start = clock_type::now();
    EXPECT_EQ(arm(&timer_a, 10, fire_a), 1);  // 100 ms
    pump_for(60);
    auto rearmed = clock_type::now();
    EXPECT_EQ(arm(&timer_a, 10, fire_a), 1);
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }));
    EXPECT_GE(fired_at[0] - rearmed, std::chrono::milliseconds(100));
    // 60 ms pumped before the second arming plus its full 100 ms. Without a restart the timer
    // would fire about 100 ms after `start`.
    EXPECT_GE(fired_at[0] - start, std::chrono::milliseconds(160));
    pump_for(50);
    EXPECT_EQ(fired.size(), 1u) << "the first expiry is gone";
}

TEST_F(linux_timers, rearming_drops_an_expiry_the_loop_has_not_handled) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    ctimer_setup_internal(0, &timer_a, 2, 2, 1, 0, fire_a, 0, 0, 0);
    let_deadlines_pass(10);  // due, not yet dispatched
    // The first deadline of 1 ms passed at least 9 ms ago, so the loop may already have a wake-up
    // waiting. The new deadline of 300 ms must win: the dispatch below finds nothing to run.
    EXPECT_EQ(ctimer_setup_internal(0, &timer_a, 2, 2, 300, 0, fire_a, 0, 0, 0), 1);
    EXPECT_EQ(ab_loop_dispatch(), 0);
    EXPECT_TRUE(fired.empty());
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }));
}

void rearm_self() {
    fired.push_back("self");
    EXPECT_EQ(timer_a, 0u) << "idle while its callback runs";
    // Starting from 3, the first two runs leave 2 and 1 and arm again; the third leaves 0 and
    // stops, which makes three entries in `fired`.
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
    // The word is already idle during the callback, so this cancel has nothing to stop and must
    // still return 0 without spoiling the setup that follows.
    EXPECT_EQ(ctimer_unsetup_internal(&timer_a, 2), 0);
    // The first run sees one entry and arms again; the second sees two and ends the chain.
    if (fired.size() < 2) {
        EXPECT_EQ(arm(&timer_a, 1, unsetup_own_then_arm_again), 1);
    }
}

TEST_F(linux_timers, callback_may_cancel_and_set_up_its_own_timer) {
    arm(&timer_a, 1, unsetup_own_then_arm_again);
    ASSERT_TRUE(pump_until([] { return fired.size() == 2; }));
    EXPECT_EQ(ab_loop_timers_armed(), 0);
}

// Serves as timer_a's callback, hence the recorded "a".
void cancel_b() {
    fired.push_back("a");
    ctimer_unsetup_internal(&timer_b, 2);
}

TEST_F(linux_timers, callback_may_cancel_a_timer_due_in_the_same_batch) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    ctimer_setup_internal(0, &timer_a, 2, 2, 1, 0, cancel_b, 0, 0, 0);
    ctimer_setup_internal(0, &timer_b, 2, 2, 2, 0, fire_b, 0, 0, 0);
    let_deadlines_pass(10);
    // Both deadlines, 1 and 2 ms, have passed. timer_a runs first and cancels timer_b before its
    // turn, so the count is 1, not 2.
    EXPECT_EQ(ab_loop_dispatch(), 1);
    pump_for(20);
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
}

// Two timers due in one batch, x (a timer object) before y; x's callback
// acts once on y or on itself. What runs in that batch and what at the next
// dispatch.
std::function<void()> x_action;
// Id of the timeout that plays y; cases where y is a timer object leave it as it was.
int y_timeout = 0;
void x_acts() {
    fired.push_back("x");
    // Taken out and cleared before it runs, so that it acts once. Some actions arm x again, and
    // with the action still in place x would re-arm itself on every run. The explicit null is
    // needed because a moved-from std::function has no specified content.
    std::function<void()> act = std::move(x_action);
    x_action = nullptr;
    if (act) act();
}
// Arms x for a case and also serves as the action by which x re-arms itself.
void arm_x_now() { EXPECT_EQ(arm_ms(&slot_timer[0], 0, x_acts), 1); }

TEST_F(linux_timers, callbacks_may_cancel_or_rearm_timers_due_in_the_same_batch) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    using names = std::vector<std::string>;
    const struct {
        const char *what;
        bool y_is_timeout;
        std::function<void()> action;  // inside x's callback
        // Names expected from the first and the second dispatch. A timer armed with 0 inside a
        // callback belongs to the second, even though it is due at once.
        names this_batch, next_dispatch;
    } cases[] = {
        {"a timeout cancelled by x", true, [] { EXPECT_EQ(ab_loop_cancel_timeout(y_timeout), 0); },
         {"x"}, {}},
        {"y re-armed with 0 runs at the next dispatch", false,
         [] { EXPECT_EQ(arm_ms(&slot_timer[1], 0, slot_cb[1]), 1); }, {"x"}, {"y"}},
        {"y re-armed for later leaves the batch", false,
         [] { EXPECT_EQ(arm_ms(&slot_timer[1], 60000, slot_cb[1]), 1); }, {"x"}, {}},
        {"x re-armed with 0 by itself runs again at the next dispatch", false, arm_x_now,
         {"x", "y"}, {"x"}},
        {"x cancelled and set up again by itself", false,
         [] {
             EXPECT_EQ(ctimer_unsetup_internal(&slot_timer[0], 2), 0);
             arm_x_now();
         },
         {"x", "y"}, {"x"}},
        {"next-turn work added by x", true,
         [] { EXPECT_GT(ab_loop_add_timeout(0, fire_timeout, const_cast<char *>("z")), 0); },
         {"x", "y"}, {"z"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fired.clear();
        slot_name[1] = "y";
        arm_x_now();  // then y, as soon: x runs first
        if (c.y_is_timeout) {
            y_timeout = ab_loop_add_timeout(0, fire_timeout, const_cast<char *>("y"));
        } else {
            EXPECT_EQ(arm_ms(&slot_timer[1], 0, slot_cb[1]), 1);
        }
        // Must be set before the dispatch, as x picks it up when it runs.
        x_action = c.action;
        EXPECT_EQ(ab_loop_dispatch(), int(c.this_batch.size()));
        EXPECT_EQ(fired, c.this_batch);
        fired.clear();
        EXPECT_EQ(ab_loop_dispatch(), int(c.next_dispatch.size()));
        EXPECT_EQ(fired, c.next_dispatch);
        // Clears leftovers such as the y armed for 60000 ms. Results are ignored, because the
        // timer or timeout has often run or been cancelled already.
        ctimer_unsetup_internal(&slot_timer[0], 2);
        ctimer_unsetup_internal(&slot_timer[1], 2);
        ab_loop_cancel_timeout(y_timeout);
    }
}

struct chain {
    int runs = 0;
    int id = 0;
    bool again = true;
};
void run_chain(void *user_data) {
    auto *c = static_cast<chain *>(user_data);
    ++c->runs;
    // Keeps the id of the newest timeout, the only one still pending, so that the test can cancel
    // it.
    if (c->again) c->id = ab_loop_add_timeout(0, run_chain, c);
}
void record_index(void *user_data) {
    fired.push_back(std::to_string(*static_cast<int *>(user_data)));
}

TEST_F(linux_timers, next_turn_work_costs_no_descriptor_and_never_holds_the_loop) {
    ab_loop_get_fd();
    const int before = open_fd_count();
    // Work that queues itself again runs once per dispatch, and keeps the
    // loop's fd readable meanwhile.
    chain one, two;
    one.id = ab_loop_add_timeout(0, run_chain, &one);
    two.id = ab_loop_add_timeout(0, run_chain, &two);
    for (int turn = 1; turn <= 3; ++turn) {
        EXPECT_TRUE(loop_fd_readable(2000));
        // Two chains, one run each. Work queued during a dispatch waits for the next one;
        // otherwise a chain that always queues itself would keep this call from returning.
        EXPECT_EQ(ab_loop_dispatch(), 2);
        EXPECT_EQ(one.runs, turn);
        EXPECT_EQ(two.runs, turn);
    }
    one.again = two.again = false;
    // The third turn queued both chains once more, so these ids are pending and the cancel
    // succeeds. The fd must then stop polling readable.
    EXPECT_EQ(ab_loop_cancel_timeout(one.id), 0);
    EXPECT_EQ(ab_loop_cancel_timeout(two.id), 0);
    EXPECT_FALSE(loop_fd_readable(0));

    // Much of it at once: in arming order, a batch at a time.
    std::vector<int> index(200);
    std::vector<std::string> expected;
    for (int i = 0; i < int(index.size()); ++i) {
        // The timeouts keep pointers to these elements, so the vector has its full size from the
        // start and must not grow.
        index[size_t(i)] = i;
        expected.push_back(std::to_string(i));
        ASSERT_GT(ab_loop_add_timeout(0, record_index, &index[size_t(i)]), 0);
    }
    EXPECT_EQ(open_fd_count(), before);
    for (int dispatches = 0; fired.size() < index.size(); ++dispatches) {
        // Ends the test if dispatches stop making progress. At no more than 64 callbacks each, 200
        // timeouts need at least four dispatches.
        ASSERT_LT(dispatches, 100);
        EXPECT_LE(ab_loop_dispatch(), 64);
    }
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(loop_fd_readable(0));
}

// After the earliest deadline changes, the loop's fd polls readable when the
// timer that is earliest now is due, never before, and stays idle when no
// timer is left.
TEST_F(linux_timers, the_loop_wakes_for_the_earliest_deadline_left) {
    setenv("ASSET_BUNDLE_TIME_SCALE", "1", 1);
    enum kind { set_up, cancel, add_timeout, cancel_timeout, dispatch };
    struct step {
        kind what;
        int timer;  // slot of a timer object, or index of a timeout
        int delay_ms;
    };
    const struct {
        const char *what;
        std::vector<step> steps;
        int wakes;  // slot or timeout index that wakes the loop; -1: none
        bool wakes_timeout;
    } cases[] = {
        {"the earliest timeout cancelled",
         {{add_timeout, 0, 5}, {add_timeout, 1, 80}, {cancel_timeout, 0, 0}}, 1, true},
        {"the only timer cancelled", {{set_up, 0, 5}, {cancel, 0, 0}}, -1, false},
        {"the earliest timer re-armed for later",
         {{set_up, 0, 5}, {set_up, 1, 80}, {set_up, 0, 60000}}, 1, false},
        {"a timeout due before the earliest timer",
         {{set_up, 0, 60000}, {add_timeout, 0, 20}}, 0, true},
        {"a later timeout cancelled",
         {{set_up, 0, 30}, {add_timeout, 0, 60000}, {cancel_timeout, 0, 0}}, 0, false},
        {"the earliest ran", {{set_up, 0, 0}, {set_up, 1, 300}, {dispatch, 0, 0}}, 1, false},
    };
    const char *const timeout_names[] = {"t0", "t1"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int timeout_ids[2] = {0, 0};
        clock_type::time_point due_at{};  // of the timer that must wake the loop
        for (const step &s : c.steps) {
            // Read before arming, so the real deadline is this moment or later and the check
            // against due_at cannot fail through a slow arming call.
            const auto due = clock_type::now() + std::chrono::milliseconds(s.delay_ms);
            switch (s.what) {
            case set_up:
                if (!c.wakes_timeout && s.timer == c.wakes) due_at = due;
                slot_name[s.timer] = "slot " + std::to_string(s.timer);
                EXPECT_EQ(arm_ms(&slot_timer[s.timer], s.delay_ms, slot_cb[s.timer]), 1);
                break;
            case cancel:
                EXPECT_EQ(ctimer_unsetup_internal(&slot_timer[s.timer], 2), 0);
                break;
            case add_timeout:
                if (c.wakes_timeout && s.timer == c.wakes) due_at = due;
                timeout_ids[s.timer] = ab_loop_add_timeout(
                    uint32_t(s.delay_ms), fire_timeout, const_cast<char *>(timeout_names[s.timer]));
                break;
            case cancel_timeout:
                EXPECT_EQ(ab_loop_cancel_timeout(timeout_ids[s.timer]), 0);
                break;
            case dispatch:
                // Slot 0 has delay 0 and runs; slot 1, due in 300 ms, must be left for the wake-up
                // that is checked below.
                EXPECT_EQ(ab_loop_dispatch(), 1);
                break;
            }
        }
        // Forgets what a `dispatch` step ran, leaving only the timer that wakes the loop.
        fired.clear();
        if (c.wakes < 0) {
            // Waits far beyond the cancelled timer's 5 ms, so a wake-up left behind by it would be
            // noticed.
            EXPECT_FALSE(loop_fd_readable(100));
        } else {
            // The limit is well under 60000 ms: a loop still waiting for a far deadline instead of
            // the nearest one fails here.
            ASSERT_TRUE(loop_fd_readable(5000));
            // Catches a wake-up left over from a cancelled or replaced deadline, such as 5 ms
            // where the timer left is due at 80.
            EXPECT_GE(clock_type::now(), due_at) << "not before it is due";
            EXPECT_EQ(ab_loop_dispatch(), 1);
            EXPECT_EQ(fired, std::vector<std::string>{c.wakes_timeout
                                                          ? std::string(timeout_names[c.wakes])
                                                          : slot_name[c.wakes]});
        }
        for (ctimer &t : slot_timer) ctimer_unsetup_internal(&t, 2);
        // Ids that were never set are 0 and others are already spent, so the result is not
        // checked.
        for (int id : timeout_ids) ab_loop_cancel_timeout(id);
    }
}

TEST_F(linux_timers, values_scale_with_asset_bundle_time_scale) {
    struct row {
        const char *scale;
        int value, unit;
        // The lower bound is the scaled delay itself; the upper one leaves room for a slow
        // machine. For 8 s at 0.01 the range is 80 to 1000 ms, which an unscaled 8000 ms misses.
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
        // The scale changes from row to row within one process, so each setup has to read the
        // variable anew.
        setenv("ASSET_BUNDLE_TIME_SCALE", r.scale, 1);
        fired.clear();
        fired_at.clear();
        auto start = clock_type::now();
        ctimer_setup_internal(0, &timer_a, 2, 2, r.value, r.unit, fire_a, 0, 0, 0);
        // Waits a second longer than the row allows, so that a late timer still gets recorded and
        // fails on its measured time.
        ASSERT_TRUE(pump_until([] { return !fired.empty(); }, r.at_most_ms + 1000));
        EXPECT_GE(fired_at[0] - start, std::chrono::milliseconds(r.at_least_ms));
        EXPECT_LE(fired_at[0] - start, std::chrono::milliseconds(r.at_most_ms));
    }
}

TEST_F(linux_timers, value_0_fires_on_the_next_dispatch_not_before) {
    EXPECT_EQ(arm(&timer_a, 0, fire_a), 1);
    // Even with no delay the callback must wait for a dispatch: setup itself does not call it.
    EXPECT_TRUE(fired.empty());
    ASSERT_TRUE(pump_until([] { return !fired.empty(); }, 200));
}

}  // namespace
}  // namespace linux_platform_test
