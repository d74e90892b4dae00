// The short form of the worst moment (worst_moment.h) for every test run;
// the full one is the worst_moment command.
#include <gtest/gtest.h>

#include "worst_moment.h"

namespace {

// Runs one kill scenario with 20 processes of 50 registrations each and checks the counters of its
// result. The summary text is recorded as a test property and repeated in the failure message when
// ok is false.
TEST(WorstMoment, every_registration_comes_back_after_a_kill_with_full_queues) {
    e2e::worst_moment_options options;
    options.server_path = ASSET_BUNDLE_SERVER_PATH;
    options.client_path = ASSET_BUNDLE_E2E_CLIENT_PATH;
    options.processes = 20;
    options.registrations = 50;
    options.due = 2;
    options.time_scale = "0.05";
    options.timeout_ms = 60000;
    e2e::worst_moment_result result = e2e::run_worst_moment(options);
    RecordProperty("figures", e2e::describe(result));
    EXPECT_TRUE(result.ok) << e2e::describe(result);
    EXPECT_EQ(result.held, result.expected);
    EXPECT_LT(result.durable_before_kill, result.expected) << "the kill found packets queued";
    // 20 processes times 2 due each gives 40, so a change to either option above has to change
    // this number.
    EXPECT_EQ(result.due, 40u);
    EXPECT_EQ(result.missing, 0u);
    EXPECT_EQ(result.twice_in_one_run, 0u);
    EXPECT_EQ(result.again_after_answer, 0u);
    EXPECT_EQ(result.unexpected, 0u);
    EXPECT_GT(result.delivered_first, 0u) << "the kill came before the burst";
}

}  // namespace
