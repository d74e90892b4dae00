// The weather app's callback logic, driven through the real library: the test
// platform delivers the server's new-content message and records the
// activation report the library sends back with the app's answer.
#include <gtest/gtest.h>

#include <asset_bundle/asset_bundle_intern.h>
#include <asset_bundle/test_platform.h>
#include <asset_bundle/test_platform_c.h>

#include <cstdint>
#include <string>
#include <vector>

#include "weather_app.h"

namespace {

// Copies only the first length bytes of the payload, so the unused rest of the buffer never enters
// a comparison.
std::vector<uint8_t> bytes_of(const cmdbuf &buf) {
    return std::vector<uint8_t>(buf.payload, buf.payload + buf.length);
}

// One case of the table below: the version the app starts with, the version the server offers, and
// the answer the callback must give.
struct offer {
    const char *running;
    const char *offered;
    asset_bundle_activation answer;
};

class WeatherAppTest : public ::testing::TestWithParam<offer> {};

TEST_P(WeatherAppTest, switches_only_to_a_newer_version_and_reports_it) {
    const offer &o = GetParam();
    weather_app app;
    ASSERT_EQ(0, weather_app_start(&app, o.running));

    cmdbuf announce{};
    ASSERT_EQ(0, asset_bundle_intern::gen_msg_new_content(
                     &announce, 40, WEATHER_APP_BUNDLE, "/var/asset_bundle/weather-icons/new",
                     "/var/asset_bundle/weather-icons/active", false, o.offered));
    // Drops what the library sent while the app started, so that the count of one further down
    // covers the activation report alone.
    test_platform::clear_calls();
    test_platform::deliver(bytes_of(announce));

    bool switched = o.answer == ASSET_BUNDLE_ACTIVATED;
    EXPECT_EQ(switched ? 1u : 0u, app.switches);
    EXPECT_EQ(switched ? std::string(o.offered) : std::string(o.running), app.content_version);
    // After a refusal the directory is still empty, because only a switch fills it in.
    EXPECT_EQ(switched ? "/var/asset_bundle/weather-icons/new" : "", std::string(app.content_dir));

    std::vector<std::vector<uint8_t>> sent = test_platform::sent_messages();
    ASSERT_EQ(1u, sent.size()) << "one activation report";
    ab_test_message report;
    ASSERT_EQ(0, ab_test_sent(0, &report));
    EXPECT_EQ(uint32_t{AB_TEST_MSG_ACTIVATION_COMPLETE}, report.type);
    cmdbuf expected{};
    // The sequence number is taken from the recorded report, since the library picks it. The name,
    // version and answer come from the test, so the byte comparison below checks those.
    ASSERT_EQ(0, asset_bundle_intern::gen_msg_activation_complete(
                     &expected, report.seq, WEATHER_APP_BUNDLE, o.offered, o.answer));
    EXPECT_EQ(bytes_of(expected), sent[0]);
}

// Versions compare number by number: 2.10 is newer than 2.9, although a plain string comparison
// would put it first. A missing part counts as older (2 before 2.1), and an equal version is
// refused.
INSTANTIATE_TEST_SUITE_P(Offers, WeatherAppTest,
                         ::testing::Values(offer{"2.9", "2.10", ASSET_BUNDLE_ACTIVATED},
                                           offer{"2", "2.1", ASSET_BUNDLE_ACTIVATED},
                                           offer{"2.1", "2.1", ASSET_BUNDLE_NOT_ACTIVATED},
                                           offer{"3.0", "2.10", ASSET_BUNDLE_NOT_ACTIVATED},
                                           offer{"2.1", "2", ASSET_BUNDLE_NOT_ACTIVATED}));

}  // namespace
