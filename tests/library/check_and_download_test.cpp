// Check-and-download: one attempt per call, retried from its timer until
// the IPC layer takes one.
#include <gmock/gmock.h>

#include "library_fixture.h"

namespace library_test {
namespace {

using testing::ElementsAre;

// Each test sets what the platform stubs answer, calls the library or fires its timer, then checks
// the recorded calls and messages.
class CheckAndDownload : public LibraryTest {
protected:
    // An empty vector means the call was never made, so check the size before indexing into the
    // result.
    static std::vector<uintptr_t> args_of_last(const char *name) {
        auto all = tp::calls_of(name);
        return all.empty() ? std::vector<uintptr_t>{} : all.back().args;
    }
    // The timer belongs to the library, so its address is learned from argument 1 of the first
    // arming; 0 means nothing has been armed.
    static uintptr_t check_timer_address() {
        auto arms = tp::calls_of("ctimer_setup_internal");
        return arms.empty() ? 0 : arms.front().args[1];
    }
};

// The send fails with -1 but the caller gets 41, so the returned value is that of arming the
// timer, not that of the send.
TEST_F(CheckAndDownload, failed_attempt_arms_check_timer_and_returns_its_result) {
    tp::set_send_result(-1);
    tp::set_timer_setup_result(41);
    EXPECT_EQ(41, asset_bundle_check_and_download());
    auto arm = args_of_last("ctimer_setup_internal");
    ASSERT_EQ(arm.size(), 10u);
    EXPECT_EQ(arm[0], 0u);
    EXPECT_NE(arm[1], 0u);
    EXPECT_EQ(arm[2], 2u);
    EXPECT_EQ(arm[3], 2u);
    EXPECT_EQ(arm[4], 6u);
    EXPECT_EQ(arm[5], 1u);
    EXPECT_NE(arm[6], 0u);
    EXPECT_EQ(arm[7], 0u);
    EXPECT_EQ(arm[8], 0u);
    EXPECT_EQ(arm[9], 0u);
    EXPECT_TRUE(tp::calls_of("ctimer_unsetup_internal").empty());
    // The timer is found by its value 6, the same number passed as argument 4 above.
    EXPECT_TRUE(tp::timer_armed_with_value(6));
}

// No earlier attempt failed here, yet the cancel still runs and its result, -9, is what the caller
// gets.
TEST_F(CheckAndDownload, delivered_attempt_cancels_even_without_pending_retry) {
    tp::set_timer_unsetup_result(-9);
    EXPECT_EQ(-9, asset_bundle_check_and_download());
    EXPECT_TRUE(tp::calls_of("ctimer_setup_internal").empty());
    auto cancel = args_of_last("ctimer_unsetup_internal");
    ASSERT_EQ(cancel.size(), 2u);
    EXPECT_NE(cancel[0], 0u);
    EXPECT_EQ(cancel[1], 2u);
}

// The send result is left alone; failing to create the link is enough to arm the retry.
TEST_F(CheckAndDownload, no_link_counts_as_failed_attempt) {
    tp::set_create_fails(true);
    asset_bundle_check_and_download();
    EXPECT_TRUE(tp::timer_armed_with_value(6));
}

TEST_F(CheckAndDownload, each_expiry_tries_again_and_rearms_with_fourth_argument_zero) {
    tp::set_send_result(-1);
    asset_bundle_check_and_download();
    // Taken before the loop clears the recorded calls, so that each rearming can be compared with
    // the first arming.
    uintptr_t timer = check_timer_address();
    for (int expiry = 0; expiry < 3; ++expiry) {
        SCOPED_TRACE(expiry);
        tp::clear_calls();
        ASSERT_TRUE(tp::fire_timer(6));
        // The order matters: the message buffer is freed before the timer is armed again, so a
        // failed attempt holds no buffer while it waits.
        EXPECT_THAT(tp::call_names(), ElementsAre("slab_dcalloc", "kelipc_msg_send",
                                                  "slab_cbcontext_free", "ctimer_setup_internal"));
        auto rearm = args_of_last("ctimer_setup_internal");
        // Element 6 is copied from the call itself and so always matches; the first arming had 2
        // at index 3, a rearming has 0.
        EXPECT_EQ(rearm, (std::vector<uintptr_t>{0, timer, 2, 0, 6, 1, rearm[6], 0, 0, 0}));
    }
    tp::set_send_result(0);
    tp::clear_calls();
    ASSERT_TRUE(tp::fire_timer(6));
    // A delivered retry ends without a cancel, unlike a delivered direct call: the timer that
    // fired is not armed any more.
    EXPECT_THAT(tp::call_names(),
                ElementsAre("slab_dcalloc", "kelipc_msg_send", "slab_cbcontext_free"));
    EXPECT_FALSE(tp::timer_armed_with_value(6));
}

TEST_F(CheckAndDownload, retry_uses_a_new_number_each_attempt_and_no_debug_handle) {
    tp::set_send_result(-1);
    asset_bundle_check_and_download();
    tp::fire_timer(6);
    tp::fire_timer(6);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    for (size_t i = 0; i < messages.size(); ++i) {
        // Messages are recorded even when the send fails, so the direct call and two expiries give
        // 1, 2 and 3. Starting at 1 relies on the library's load-time state.
        EXPECT_EQ(messages[i].seq, i + 1);
        EXPECT_EQ(messages[i].type, CHECK_AND_DOWNLOAD);
        EXPECT_EQ(messages[i].name, "");
        EXPECT_TRUE(messages[i].rest.empty());
    }
    EXPECT_EQ(tp::calls_of("debug_gethandle").size(), 1u);
}

// Three attempts leave two messages: the first takes number 1, the second gets no buffer but still
// rearms, and the third takes 2, so the numbers have no gap.
TEST_F(CheckAndDownload, retry_without_buffer_draws_no_number) {
    tp::set_send_result(-1);
    asset_bundle_check_and_download();
    tp::fail_dcalloc_at(1);
    tp::fire_timer(6);
    EXPECT_TRUE(tp::timer_armed_with_value(6));
    tp::set_send_result(0);
    tp::fire_timer(6);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].seq, 2u);
}

TEST_F(CheckAndDownload, delivered_call_cancels_pending_retry) {
    tp::set_send_result(-1);
    asset_bundle_check_and_download();
    uintptr_t timer = check_timer_address();
    tp::set_send_result(0);
    asset_bundle_check_and_download();
    EXPECT_EQ(args_of_last("ctimer_unsetup_internal"), (std::vector<uintptr_t>{timer, 2}));
    // Nothing is armed after the cancel, so firing reports false and the count of messages below
    // stays at the two direct calls.
    EXPECT_FALSE(tp::fire_timer(6));
    EXPECT_EQ(tp::sent_messages().size(), 2u);
}

TEST_F(CheckAndDownload, repeated_failures_arm_the_same_timer_each_time) {
    tp::set_send_result(-1);
    for (int i = 0; i < 3; ++i) asset_bundle_check_and_download();
    auto arms = tp::calls_of("ctimer_setup_internal");
    ASSERT_EQ(arms.size(), 3u);
    // Equal arguments include the timer address, so repeated failures reuse one timer instead of
    // stacking up retries.
    for (const auto &arm : arms) EXPECT_EQ(arm.args, arms[0].args);
    EXPECT_EQ(tp::armed_timers().size(), 1u);
}

TEST_F(CheckAndDownload, debug_handle_is_asked_until_one_is_given) {
    tp::set_gethandle_result(-1);
    asset_bundle_check_and_download();
    asset_bundle_check_and_download();
    tp::set_gethandle_result(3);
    asset_bundle_check_and_download();
    asset_bundle_check_and_download();
    auto asked = tp::calls_of("debug_gethandle");
    // Four calls ask three times: two are refused with -1, the third gets handle 3, and the fourth
    // uses the one already held.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].text, "asset_bundle_api");
}

}  // namespace
}  // namespace library_test
