// What the library sends, as ab_test_sent() decodes it, and the server's
// messages as ab_test_deliver_*() hand them to the library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/test_platform.h"
#include "asset_bundle/test_platform_c.h"

namespace {

struct offer {
    std::string name, first_path, second_path, content_version;
    bool flag;
};
// None of the tests empties this, so the one that expects exactly one entry relies on no earlier
// delivery having reached take() in the same process.
std::vector<offer> offers;

// The callback that the tests register. `answer` is the context pointer of the registration and is
// read at the time of the call, so the variable behind it must still be alive whenever new content
// is delivered. Each string must be non-null, as a std::string is built from it.
asset_bundle_activation take(const char *name, const char *first_path, const char *second_path,
                             bool flag, const char *content_version, void *answer) {
    offers.push_back({name, first_path, second_path, content_version, flag});
    return *static_cast<asset_bundle_activation *>(answer);
}

// Decodes message `index`, counted from 0 since the last ab_test_clear(). It uses EXPECT_EQ
// because gtest's ASSERT macros need a function that returns void.
ab_test_message sent(size_t index) {
    ab_test_message m;
    EXPECT_EQ(0, ab_test_sent(index, &m)) << "message " << index << " does not decode";
    return m;
}

TEST(SentMessages, each_call_of_the_library_decodes_with_its_fields_and_sequence) {
    asset_bundle_activation answer = ASSET_BUNDLE_ACTIVATED;
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1.2", 3, 0xfeedbeefu, take, &answer));
    asset_bundle_check_and_download();
    asset_bundle_activation_complete("maps", "1.3", ASSET_BUNDLE_ACTIVATED_ALT);
    asset_bundle_unregister("maps");
    ASSERT_EQ(4u, ab_test_sent_count());

    ab_test_message m = sent(0);
    EXPECT_EQ(AB_TEST_MSG_REGISTER, m.type);
    // The library numbers its messages itself, from 1 for the first one it sends, so the four
    // calls above give 1 to 4. The test needs a library that has sent nothing before.
    EXPECT_EQ(1u, m.seq);
    EXPECT_STREQ("maps", m.bundle_name);
    EXPECT_STREQ("1.2", m.content_version);
    EXPECT_EQ(3u, m.type_version);
    EXPECT_EQ(0xfeedbeefu, m.opaque_value);

    m = sent(1);
    EXPECT_EQ(AB_TEST_MSG_CHECK_AND_DOWNLOAD, m.type);
    EXPECT_EQ(2u, m.seq);
    EXPECT_STREQ("", m.bundle_name);

    m = sent(2);
    EXPECT_EQ(AB_TEST_MSG_ACTIVATION_COMPLETE, m.type);
    EXPECT_EQ(3u, m.seq);
    EXPECT_STREQ("1.3", m.content_version);
    EXPECT_EQ(ASSET_BUNDLE_ACTIVATED_ALT, m.activation);

    m = sent(3);
    EXPECT_EQ(AB_TEST_MSG_UNREGISTER, m.type);
    EXPECT_EQ(4u, m.seq);
    EXPECT_STREQ("maps", m.bundle_name);

    // Four messages have the indexes 0 to 3. An index past them gives -2, apart from the -1 of
    // bytes that do not decode.
    EXPECT_EQ(-2, ab_test_sent(4, &m));
    ab_test_clear();
    EXPECT_EQ(0u, ab_test_sent_count());
}

TEST(SentMessages, decode_refuses_what_is_not_one_whole_message) {
    cmdbuf good{};
    ASSERT_EQ(0, asset_bundle_intern::gen_msg_register(&good, 9, "maps", "1", 3, 0));
    std::vector<uint8_t> bytes(good.payload, good.payload + good.length);
    struct bad {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    std::vector<uint8_t> unknown_type = bytes;
    unknown_type[4] = 9;
    std::vector<uint8_t> wrong_tag = bytes;
    // The message ends in two tagged 32-bit values, type version and opaque value, of 1 + 4 bytes
    // each, so the first of their tags is 10 bytes before the end.
    wrong_tag[bytes.size() - 10] = 0x08;  // the type version's UINT32 tag
    for (const bad &b : {bad{"a byte short", cut}, bad{"a byte more", longer},
                         bad{"type 9", unknown_type}, bad{"a wrong tag", wrong_tag},
                         bad{"empty", {}}}) {
        SCOPED_TRACE(b.what);
        ab_test_message m;
        // Filled with a pattern first, so that the zero type and the empty name below can only
        // come from the decoder clearing the struct when it refuses.
        std::memset(&m, 0x5a, sizeof m);
        EXPECT_EQ(-1, ab_test_decode(b.bytes.data(), b.bytes.size(), &m));
        EXPECT_EQ(0u, m.type);
        EXPECT_STREQ("", m.bundle_name);
    }
    ab_test_message m;
    EXPECT_EQ(0, ab_test_decode(bytes.data(), bytes.size(), &m));
    EXPECT_EQ(9u, m.seq);
}

TEST(DeliveredMessages, new_content_reaches_the_callback_and_its_answer_goes_back) {
    asset_bundle_activation answer = ASSET_BUNDLE_NOT_ACTIVATED;
    EXPECT_EQ(AB_TEST_NOT_DELIVERED,
              ab_test_deliver_new_content(5, "maps", "/a", "/b", true, "2.0"))
        << "delivered before the library installed its callback";
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1.0", 3, 0, take, &answer));
    // Drops the registration message, so that the activation report is the one message counted
    // below.
    ab_test_clear();

    EXPECT_EQ(0, ab_test_deliver_new_content(5, "maps", "/var/asset_bundle/maps/versions/2.0",
                                             "/var/asset_bundle/maps/active", true, "2.0"));
    ASSERT_EQ(1u, offers.size());
    EXPECT_EQ("/var/asset_bundle/maps/versions/2.0", offers[0].first_path);
    EXPECT_EQ("/var/asset_bundle/maps/active", offers[0].second_path);
    EXPECT_TRUE(offers[0].flag);
    EXPECT_EQ("2.0", offers[0].content_version);
    ASSERT_EQ(1u, ab_test_sent_count());
    ab_test_message m = sent(0);
    EXPECT_EQ(AB_TEST_MSG_ACTIVATION_COMPLETE, m.type);
    EXPECT_STREQ("2.0", m.content_version);
    EXPECT_EQ(ASSET_BUNDLE_NOT_ACTIVATED, m.activation);

    EXPECT_EQ(AB_TEST_NOT_DELIVERED,
              ab_test_deliver_new_content(6, "maps", std::string(1100, 'p').c_str(), "", false,
                                          "3"))
        << "a message beyond 1024 bytes";
}

TEST(DeliveredMessages, a_registration_the_server_dropped_is_made_again_on_the_timer) {
    asset_bundle_activation answer = ASSET_BUNDLE_ACTIVATED;
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1.0", 3, 7, take, &answer));
    ab_test_clear();
    EXPECT_EQ(0, ab_test_deliver_unregistered(8, "maps"));
    ASSERT_EQ(1, ab_test_fire_timer(8));
    // The timer is used up by the first call, so the registration is repeated only once.
    EXPECT_EQ(0, ab_test_fire_timer(8));
    ASSERT_EQ(1u, ab_test_sent_count());
    ab_test_message m = sent(0);
    EXPECT_EQ(AB_TEST_MSG_REGISTER, m.type);
    // 7 is the opaque value of the first registration. The server's message did not carry it, so
    // the library must have kept it.
    EXPECT_EQ(7u, m.opaque_value);
    EXPECT_EQ(0u, ab_test_live_allocations());
    EXPECT_EQ(0u, ab_test_allocator_errors());
}

}  // namespace
