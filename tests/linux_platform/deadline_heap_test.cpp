// The deadline heap of the loop's timers, linked into the test on its own:
// the order in which timers come due, and its upkeep under arming,
// re-arming, disarming and the reuse of released timers.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "deadline_heap.h"

namespace {

using ab_linux::deadline_heap;

// Takes every armed timer out, earliest first.
std::vector<deadline_heap::slot> drain(deadline_heap &heap) {
    std::vector<deadline_heap::slot> order;
    // Disarming the earliest timer shrinks the heap by one each turn, which ends the loop. The
    // heap is empty afterwards, so anything to be checked about its size has to come before this
    // call.
    while (!heap.empty()) {
        order.push_back(heap.earliest());
        heap.disarm(heap.earliest());
    }
    return order;
}

// Each case gets a fresh heap with slots 0 to 4 made, applies its steps in order and compares what
// is left with the expected order. In the second case all deadlines are 7, so only the order of
// the arm calls (2, 0, 3, 1) can decide the result.
TEST(linux_deadline_heap, timers_come_due_by_deadline_then_by_arming_order) {
    enum kind { arm, disarm, release };
    struct step {
        kind what;
        deadline_heap::slot timer;
        // Read only by an arm step; disarm and release steps carry a 0 that is not used.
        int64_t deadline;
    };
    const struct {
        const char *what;
        std::vector<step> steps;
        // Holds just the timers still armed after the steps, so its length is also the size the
        // heap must report.
        std::vector<deadline_heap::slot> order;
    } cases[] = {
        {"by deadline", {{arm, 0, 30}, {arm, 1, 10}, {arm, 2, 20}, {arm, 3, 5}}, {3, 1, 2, 0}},
        {"equal deadlines in arming order",
         {{arm, 2, 7}, {arm, 0, 7}, {arm, 3, 7}, {arm, 1, 7}}, {2, 0, 3, 1}},
        {"re-armed at the same deadline: last among its equals",
         {{arm, 0, 7}, {arm, 1, 7}, {arm, 2, 7}, {arm, 0, 7}}, {1, 2, 0}},
        {"re-armed earlier", {{arm, 0, 10}, {arm, 1, 20}, {arm, 2, 30}, {arm, 2, 5}}, {2, 0, 1}},
        {"re-armed later", {{arm, 0, 10}, {arm, 1, 20}, {arm, 2, 30}, {arm, 0, 40}}, {1, 2, 0}},
        {"the earliest disarmed",
         {{arm, 0, 10}, {arm, 1, 20}, {arm, 2, 30}, {disarm, 0, 0}}, {1, 2}},
        {"one in the middle disarmed",
         {{arm, 0, 10}, {arm, 1, 20}, {arm, 2, 30}, {arm, 3, 40}, {arm, 4, 15}, {disarm, 1, 0}},
         {0, 4, 2, 3}},
        {"the last entry disarmed", {{arm, 0, 10}, {arm, 1, 20}, {disarm, 1, 0}}, {0}},
        {"disarming an idle timer changes nothing",
         {{arm, 0, 10}, {disarm, 1, 0}, {disarm, 1, 0}}, {0}},
        {"a released timer is gone", {{arm, 0, 10}, {arm, 1, 5}, {release, 1, 0}}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        deadline_heap heap;
        // The steps name timers by plain numbers, which works only if a new heap hands out 0, 1,
        // 2, 3, 4 in this order.
        for (deadline_heap::slot expected = 0; expected < 5; ++expected) {
            // Starts at a value that is never expected, so a make() that succeeds without writing
            // its result fails the comparison below.
            deadline_heap::slot made = 99;
            ASSERT_TRUE(heap.make(&made));
            ASSERT_EQ(made, expected);
        }
        for (const step &s : c.steps) {
            switch (s.what) {
            case arm:
                heap.arm(s.timer, s.deadline);
                break;
            case disarm:
                heap.disarm(s.timer);
                break;
            case release:
                heap.release(s.timer);
                break;
            }
        }
        // Has to come before drain(), which empties the heap.
        EXPECT_EQ(heap.size(), c.order.size());
        EXPECT_EQ(drain(heap), c.order);
    }
}

// Slot a is released while armed at 10, ahead of b at 20. Its old deadline must not survive into
// the slot made next: the heap then holds b alone, and b is the earliest.
TEST(linux_deadline_heap, released_timers_are_made_again_idle) {
    deadline_heap heap;
    deadline_heap::slot a = 0, b = 0, again = 0;
    ASSERT_TRUE(heap.make(&a));
    ASSERT_TRUE(heap.make(&b));
    heap.arm(a, 10);
    heap.arm(b, 20);
    heap.release(a);
    ASSERT_TRUE(heap.make(&again));
    EXPECT_EQ(again, a) << "the released slot is used again";
    EXPECT_FALSE(heap.armed(again));
    EXPECT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap.earliest(), b);
}

// Random arming, re-arming, disarming and releasing of 300 timers against an
// ordered set of (deadline, arming number, timer): after every step the
// earliest and the count agree, and at the end the whole order.
TEST(linux_deadline_heap, agrees_with_an_ordered_set_under_random_changes) {
    using key = std::tuple<int64_t, uint64_t, deadline_heap::slot>;
    deadline_heap heap;
    std::set<key> model;
    std::vector<key> armed_as;  // by timer: its key in the model, while armed
    std::vector<bool> is_armed, is_made;
    // Second part of the key, raised with each arming. Among equal deadlines the set therefore
    // sorts by arming order, and a timer armed again at the same deadline moves behind its equals,
    // as the heap is expected to do.
    uint64_t armings = 0;
    // A fixed seed gives the same sequence in each run, so the step number in a failure message
    // can be reached again.
    std::mt19937 random(21);
    for (int step = 0; step < 60000; ++step) {
        const unsigned choice = random() % 16;
        const deadline_heap::slot timer = deadline_heap::slot(random() % 300);
        // A drawn number that is not a made timer turns the step into a make(). The slot handed
        // out need not be the one drawn: the first step makes slot 0 in an empty heap, whatever
        // the number was.
        if (timer >= is_made.size() || !is_made[timer]) {
            deadline_heap::slot made = 0;
            ASSERT_TRUE(heap.make(&made));
            if (made >= is_made.size()) {
                is_made.resize(made + 1, false);
                is_armed.resize(made + 1, false);
                armed_as.resize(made + 1);
            }
            is_made[made] = true;
            continue;
        }
        // All three operations below end the old arming, so the model drops it first. The heap
        // gets no such help: a timer that is still armed goes straight into arm() or release(),
        // which must deal with the old entry themselves.
        if (is_armed[timer]) model.erase(armed_as[timer]);
        is_armed[timer] = false;
        // Of 16 equally likely choices, 10 arm, 4 disarm and 2 release, so the heap fills up while
        // slots still get reused.
        if (choice < 10) {
            // Few distinct deadlines, so that many are equal.
            const int64_t deadline = int64_t(random() % 64);
            heap.arm(timer, deadline);
            armed_as[timer] = key{deadline, armings++, timer};
            model.insert(armed_as[timer]);
            is_armed[timer] = true;
        } else if (choice < 14) {
            heap.disarm(timer);
        } else {
            heap.release(timer);
            is_made[timer] = false;
        }
        ASSERT_EQ(heap.size(), model.size()) << "step " << step;
        // After a release this asks about a slot that is no longer made, which must read as not
        // armed.
        ASSERT_EQ(heap.armed(timer), is_armed[timer]) << "step " << step;
        if (!model.empty()) {
            ASSERT_EQ(heap.earliest(), std::get<2>(*model.begin())) << "step " << step;
            ASSERT_EQ(heap.earliest_deadline(), std::get<0>(*model.begin())) << "step " << step;
        }
    }
    std::vector<deadline_heap::slot> expected;
    for (const key &k : model) expected.push_back(std::get<2>(k));
    EXPECT_EQ(drain(heap), expected);
}

}  // namespace
