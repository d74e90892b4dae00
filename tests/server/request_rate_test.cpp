// The rate of a user's status requests: as many at once as a second
// allows, then one each interval, and the wait until the next is exact.
#include "status/request_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace ab_server {
namespace {

TEST(RequestRate, a_burst_then_one_each_interval) {
    struct step {
        int64_t at_us;
        bool admitted;
        int64_t wait_us;  // when refused
    };
    struct rate_case {
        const char *what;
        unsigned per_second;
        std::vector<step> steps;
    };
    const std::vector<rate_case> cases = {
        {"two a second: two at once, the third waits half a second",
         2,
         {{1000000, true, 0}, {1000000, true, 0}, {1000000, false, 500000},
          {1400000, false, 100000}, {1500000, true, 0}, {1500000, false, 500000}}},
        {"a quiet second fills the bucket again, and no more",
         2,
         {{0, true, 0}, {0, true, 0}, {5000000, true, 0}, {5000000, true, 0},
          {5000000, false, 500000}}},
        {"one a second", 1, {{0, true, 0}, {999999, false, 1}, {1000000, true, 0}}},
        {"ten a second", 10,
         {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0},
          {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, false, 100000}}},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.what);
        request_rate rate;
        for (const step &s : c.steps) {
            SCOPED_TRACE(s.at_us);
            int64_t wait = -1;
            EXPECT_EQ(rate_admit(rate, c.per_second, s.at_us, &wait), s.admitted);
            if (!s.admitted) {
                EXPECT_EQ(wait, s.wait_us);
            }
        }
    }
}

TEST(RequestRate, a_rate_is_rested_once_its_bucket_is_full) {
    request_rate rate;
    EXPECT_TRUE(rate_rested(rate, 0));
    int64_t wait = 0;
    ASSERT_TRUE(rate_admit(rate, 4, 1000000, &wait));
    EXPECT_FALSE(rate_rested(rate, 1000000));
    EXPECT_FALSE(rate_rested(rate, 1249999));
    EXPECT_TRUE(rate_rested(rate, 1250000));
}

}  // namespace
}  // namespace ab_server
