// libasset_bundle.so.0 linked with the Linux platform (-lasset_bundle
// -lasset_bundle_linux_platform), against the test's peer.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "peer.h"

namespace linux_platform_test {
namespace {

// Exercises registration, retry, reconnection and fork against a peer that plays the server. Tests
// register a bundle or ask for a download, accept the library's connection and decode the raw
// packets with message_type and registered_bundle. Messages to the library are built with its own
// generator and sent as plain bytes; on_new_content then stores what arrived in the new_content
// whose address was given at registration. Waiting goes through pump_until, which polls a
// condition, so a test goes on as soon as the condition holds.
class linux_with_library : public runtime_dir_test {};

// Holds the latest notification only. An empty `seen` means the callback has not run, which is
// what the tests wait on: a call fills four entries even when the strings are empty.
struct new_content {
    std::vector<std::string> seen;  // bundle, first path, second path, version
    bool flag = false;
};

// Copies the strings, so nothing refers to the caller's memory after the return. user_context must
// be the new_content passed at registration, and it has to live as long as notifications can come.
asset_bundle_activation on_new_content(const char *bundle, const char *first, const char *second,
                                       bool flag, const char *version, void *user_context) {
    auto *nc = static_cast<new_content *>(user_context);
    nc->seen = {bundle, first, second, version};
    nc->flag = flag;
    return ASSET_BUNDLE_ACTIVATED;
}

// Expects a tag byte of 0x00 and then the value in four big-endian bytes: 00 00 00 00 02 gives 2.
// A short packet or another tag gives 0, which matches none of the types the tests look for.
uint32_t message_type(const std::vector<uint8_t> &packet) {
    if (packet.size() < 5 || packet[0] != 0x00) return 0;
    return uint32_t(packet[1]) << 24 | uint32_t(packet[2]) << 16 | uint32_t(packet[3]) << 8 |
           packet[4];
}

// The bundle name of a MSG_REGISTER, or "" for any other packet.
std::string registered_bundle(const std::vector<uint8_t> &packet) {
    // ENUM type (5 bytes), UINT32 sequence number (5), STRING name (3 + n).
    if (message_type(packet) != 2u || packet.size() < 13 || packet[10] != 0x01) return "";
    // The big-endian length counts one byte more than the name, and the return drops it: for
    // "maps" the length is 5 and four characters are taken from offset 13.
    size_t n = size_t(packet[11]) << 8 | packet[12];
    // A length of 0 would put the end of the range before its start, and one larger than the rest
    // of the packet would read past it.
    if (n == 0 || packet.size() < 13 + n) return "";
    return std::string(packet.begin() + 13, packet.begin() + 13 + long(n) - 1);
}

// The names of the MSG_REGISTER packets that arrive on p's connection within
// timeout_ms, until `expected` are all there.
std::set<std::string> registrations_arriving(peer &p, const std::set<std::string> &expected,
                                             int timeout_ms = 3000) {
    // As a set, a name registered twice counts once and the order of arrival does not matter. A
    // name outside `expected` keeps the sets unequal, so the wait runs to its timeout and the
    // surplus shows in the result.
    std::set<std::string> seen;
    std::vector<uint8_t> packet;
    pump_until(
        [&] {
            // Empties the queue before comparing, with a zero timeout so that the loop gets its
            // turn between two looks.
            while (p.receive(packet, 0))
                if (!registered_bundle(packet).empty()) seen.insert(registered_bundle(packet));
            return seen == expected;
        },
        timeout_ms);
    return seen;
}

std::vector<uint8_t> new_content_message(const std::string &bundle, const std::string &version) {
    cmdbuf buf{};
    // EXPECT rather than ASSERT, because the fatal macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(asset_bundle_intern::gen_msg_new_content(&buf, 9, bundle, "/n", "/a", false, version),
              0);
    return std::vector<uint8_t>(buf.payload, buf.payload + buf.length);
}

// The peer starts to listen only after the registration returned, so the connection it gets can
// come only from the retry.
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

// The return value tells a deferred request from one that was sent. The second call must also
// disarm the retry of the first, or the same request could go out again later.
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
    // The callback answered ASSET_BUNDLE_ACTIVATED, and the library has to report that to the peer
    // on the same connection.
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(message_type(packet), 5u) << "MSG_ACTIVATION_COMPLETE";
    EXPECT_EQ(ab_alloc_live_count(), 0u);
}

// The first peer has read the registration before it restarts, so no packet is lost here; what is
// tested is that the new peer can still reach the callback.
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
    // The index is valid because the ASSERT above leaves the test while `seen` is empty.
    EXPECT_EQ(nc.seen[3], "3.0");
}

TEST_F(linux_with_library, registrations_a_dying_peer_left_unread_are_made_again) {
    peer p;
    p.listen();
    new_content nc;
    for (const char *bundle : {"maps", "voices", "fonts"})
        ASSERT_EQ(asset_bundle_register(bundle, nullptr, "1.0", 3, 0, on_new_content, &nc), 0);
    // Unregistered before the peer has read anything, so "fonts" must be missing from what the
    // library registers again.
    asset_bundle_unregister("fonts");
    ASSERT_TRUE(p.accept(0));
    // The server is killed with every packet still in its queue; a new one starts.
    p.restart();
    ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }));
    ASSERT_TRUE(p.accept(0));
    EXPECT_EQ(registrations_arriving(p, {"maps", "voices"}),
              (std::set<std::string>{"maps", "voices"}));
    pump_for(200);  // the unregistered one stays away
    // With nothing expected and no timeout this takes what is queued and ends; a late "fonts" or a
    // repeated "maps" would appear in the result.
    EXPECT_EQ(registrations_arriving(p, {}, 0), std::set<std::string>{});
}

TEST_F(linux_with_library, a_forked_child_registers_and_is_notified_on_its_own_connection) {
    peer p;
    p.listen();
    new_content parent_nc;
    ASSERT_EQ(asset_bundle_register("parent", nullptr, "1.0", 3, 0, on_new_content, &parent_nc), 0);
    ASSERT_TRUE(p.accept(0));
    // Reads the parent's packet before the fork, so whatever comes later was sent after it.
    ASSERT_EQ(registrations_arriving(p, {"parent"}), std::set<std::string>{"parent"});

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports by exit status alone, since a test failure noted here would stay in
        // its own copy of the process: 2 when registering failed, 1 when no notification or a
        // wrong one came.
        new_content child_nc;
        if (asset_bundle_register("child", nullptr, "1.0", 3, 0, on_new_content, &child_nc) != 0)
            _exit(2);
        bool notified = pump_until([&] { return !child_nc.seen.empty(); }, 5000);
        // _exit runs no destructors or exit handlers, so the child does not clean up the objects
        // it copied from the parent.
        _exit(notified && child_nc.seen[0] == "child" ? 0 : 1);
    }
    // The child's registrations come on a connection of its own; the
    // inherited one is made again there too, as its library still holds it.
    peer child;
    ASSERT_TRUE(p.accept_into(child, 2000));
    EXPECT_EQ(registrations_arriving(child, {"child", "parent"}),
              (std::set<std::string>{"child", "parent"}));
    ASSERT_EQ(child.send(new_content_message("child", "2.0")), long(new_content_message("child", "2.0").size()));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only for a child that exited by itself, so WIFEXITED comes first
    // and a crash counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // The parent's connection saw nothing of the child and still works.
    std::vector<uint8_t> packet;
    // The child has ended by now, so nothing more of it can arrive and no waiting is needed.
    EXPECT_FALSE(p.receive(packet, 0));
    ASSERT_EQ(p.send(new_content_message("parent", "3.0")), long(new_content_message("parent", "3.0").size()));
    ASSERT_TRUE(pump_until([&] { return !parent_nc.seen.empty(); }));
    EXPECT_EQ(parent_nc.seen[0], "parent");
    EXPECT_EQ(parent_nc.seen[3], "3.0");
}

}  // namespace
}  // namespace linux_platform_test
