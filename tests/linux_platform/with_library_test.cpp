// libasset_bundle.so.0 linked with the Linux platform (-lasset_bundle
// -lasset_bundle_linux_platform), against the test's peer.
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "peer.h"

namespace linux_platform_test {
namespace {

class linux_with_library : public runtime_dir_test {};

struct new_content {
    std::vector<std::string> seen;  // bundle, first path, second path, version
    bool flag = false;
};

asset_bundle_activation on_new_content(const char *bundle, const char *first, const char *second,
                                       bool flag, const char *version, void *user_context) {
    auto *nc = static_cast<new_content *>(user_context);
    nc->seen = {bundle, first, second, version};
    nc->flag = flag;
    return ASSET_BUNDLE_ACTIVATED;
}

uint32_t message_type(const std::vector<uint8_t> &packet) {
    if (packet.size() < 5 || packet[0] != 0x00) return 0;
    return uint32_t(packet[1]) << 24 | uint32_t(packet[2]) << 16 | uint32_t(packet[3]) << 8 |
           packet[4];
}

TEST_F(linux_with_library, register_without_server_is_delivered_by_the_retry_timer) {
    new_content nc;
    EXPECT_EQ(asset_bundle_register("bundle", nullptr, "1.0", 3, 42, on_new_content, &nc), 0);
    EXPECT_EQ(ab_loop_timers_armed(), 1) << "the re-registration is pending";
    peer p;
    p.listen();
    // The library's timer (8 s scaled to 80 ms) sends it again through the loop.
    ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }, 5000));
    ASSERT_TRUE(p.accept(0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet[0], 0x00);
    EXPECT_EQ(message_type(packet), 2u) << "MSG_REGISTER";
    EXPECT_EQ(ab_loop_timers_armed(), 0);
    EXPECT_EQ(ab_alloc_live_count(), 0u) << "every message buffer released";
}

TEST_F(linux_with_library, check_and_download_returns_1_while_retry_pending_then_0) {
    EXPECT_EQ(asset_bundle_check_and_download(), 1) << "no server: a retry is armed";
    EXPECT_EQ(ab_loop_timers_armed(), 1);
    peer p;
    p.listen();
    EXPECT_EQ(asset_bundle_check_and_download(), 0) << "sent at once";
    EXPECT_EQ(ab_loop_timers_armed(), 0);
    ASSERT_TRUE(p.accept(0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(message_type(packet), 1u) << "MSG_CHECK_AND_DOWNLOAD";
}

TEST_F(linux_with_library, new_content_from_the_peer_reaches_the_application) {
    peer p;
    p.listen();
    new_content nc;
    ASSERT_EQ(asset_bundle_register("bundle", nullptr, "1.0", 3, 42, on_new_content, &nc), 0);
    ASSERT_TRUE(p.accept(0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    ASSERT_EQ(message_type(packet), 2u);

    cmdbuf buf{};
    ASSERT_EQ(asset_bundle_intern::gen_msg_new_content(&buf, 7, "bundle", "/first", "/second", true,
                                                       "2.0"),
              0);
    ASSERT_EQ(p.send(std::vector<uint8_t>(buf.payload, buf.payload + buf.length)), long(buf.length));
    ASSERT_TRUE(pump_until([&] { return !nc.seen.empty(); }));
    EXPECT_EQ(nc.seen, (std::vector<std::string>{"bundle", "/first", "/second", "2.0"}));
    EXPECT_TRUE(nc.flag);
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(message_type(packet), 5u) << "MSG_ACTIVATION_COMPLETE";
    EXPECT_EQ(ab_alloc_live_count(), 0u);
}

TEST_F(linux_with_library, registration_reaches_a_restarted_peer) {
    peer p;
    p.listen();
    new_content nc;
    ASSERT_EQ(asset_bundle_register("bundle", nullptr, "1.0", 3, 42, on_new_content, &nc), 0);
    ASSERT_TRUE(p.accept(0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    p.restart();
    // The loop reconnects the library's handle; the restarted peer can reach it.
    ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }));
    ASSERT_TRUE(p.accept(0));
    cmdbuf buf{};
    ASSERT_EQ(asset_bundle_intern::gen_msg_new_content(&buf, 8, "bundle", "/a", "/b", false, "3.0"),
              0);
    ASSERT_EQ(p.send(std::vector<uint8_t>(buf.payload, buf.payload + buf.length)), long(buf.length));
    ASSERT_TRUE(pump_until([&] { return !nc.seen.empty(); }));
    EXPECT_EQ(nc.seen[3], "3.0");
}

}  // namespace
}  // namespace linux_platform_test
