// What the message IPC owes the library after the server went away: a
// MSG_UNREGISTERED for each registration that the lost connection carried.
#include <signal.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "message_protocol.h"
#include "peer.h"

namespace linux_platform_test {
namespace {

namespace protocol = asset_bundle_protocol;

// Sends registrations over one kelipc handle to a peer that the test restarts, and checks which of
// them come back as MSG_UNREGISTERED once their connection is lost. The builders turn a generated
// cmdbuf into the bytes that send() hands to kelipc_msg_send; answers land in `got` through
// record_packet, and unregistered_names reduces them to bundle names for comparison. The order of
// calls matters: the peer listens before a send connects to it, accepts that connection, and only
// then restarts. Answers arrive only while the loop is dispatched, so a test that expects silence
// first pumps for 30 ms.
std::vector<uint8_t> packet_of(const cmdbuf &buf) {
    return std::vector<uint8_t>(buf.payload, buf.payload + buf.length);
}

// EXPECT rather than ASSERT, here and in the other builders: a gtest ASSERT can only stand in a
// function that returns void.
std::vector<uint8_t> register_message(const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(asset_bundle_intern::gen_msg_register(&buf, 1, bundle, "1.0", 3, 0), 0);
    return packet_of(buf);
}

std::vector<uint8_t> unregister_message(const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(asset_bundle_intern::gen_msg_unregister(&buf, 2, bundle), 0);
    return packet_of(buf);
}

std::vector<uint8_t> unregistered_message(const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(asset_bundle_intern::gen_msg_unregistered(&buf, 3, bundle), 0);
    return packet_of(buf);
}

std::vector<uint8_t> check_message() {
    cmdbuf buf{};
    EXPECT_EQ(asset_bundle_intern::gen_msg_check_and_download(&buf, 4), 0);
    return packet_of(buf);
}

// The bundle names of the MSG_UNREGISTERED packets among `packets`; a packet
// of any other kind or shape counts as "?".
std::multiset<std::string> unregistered_names(const std::vector<std::vector<uint8_t>> &packets) {
    // A multiset, so that a bundle reported twice shows up as two entries and fails the
    // comparison.
    std::multiset<std::string> names;
    for (const auto &packet : packets) {
        cmdbuf buf{};
        uint32_t type = 0;
        char name[protocol::BUNDLE_NAME_CAPACITY];
        // The order counts: load, then head, then name, each continuing where the one before
        // stopped reading. The last test turns trailing bytes into "?", and `name` is used only
        // after cmdbuf_get_string has succeeded.
        if (protocol::cmdbuf_load(&buf, packet.data(), packet.size()) != 0 ||
            protocol::cmdbuf_get_head(&buf, &type, nullptr) != 0 ||
            type != protocol::MSG_UNREGISTERED ||
            protocol::cmdbuf_get_string(&buf, name, sizeof name) != 0 ||
            buf.read_pos != buf.length)
            names.insert("?");
        else
            names.insert(name);
    }
    return names;
}

class linux_registrations_after_reconnect : public runtime_dir_test {
  protected:
    void SetUp() override {
        runtime_dir_test::SetUp();
        // With the default action a SIGPIPE ends the process, so a send on a dead connection must
        // not raise one.
        signal(SIGPIPE, SIG_DFL);
        handle = kelipc_create(0);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(kelipc_msg_ret_register(handle, record_packet, &got), 0);
    }
    // The callback holds a pointer to `got`, so the handle is destroyed here, while the fixture
    // and the runtime directory still exist.
    void TearDown() override {
        EXPECT_EQ(kelipc_destroy(handle), 0);
        runtime_dir_test::TearDown();
    }
  public:
    // Public, like the members after it, because the case table reaches them through a reference
    // to the fixture class, which protected access does not allow from a derived test class.
    int send(const std::vector<uint8_t> &packet, const char *endpoint = server_endpoint) {
        return kelipc_msg_send(handle, endpoint, packet.data(), uint32_t(packet.size()));
    }
    // The peer goes away with whatever it had not read, and comes back; the
    // loop reconnects the handle.
    void restart_and_reconnect(peer &p) {
        p.restart();
        // Only dispatching makes the handle reconnect; once the connection is pending, accept(0)
        // finds it at once. A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }));
        ASSERT_TRUE(p.accept(0));
    }
    kelipc_handle handle = 0;
    received got;
};

TEST_F(linux_registrations_after_reconnect, peer_end_owes_each_carried_registration) {
    peer p;
    p.listen();
    ASSERT_EQ(send(register_message("a")), 0);
    ASSERT_TRUE(p.accept());
    for (const char *bundle : {"b", "c"}) ASSERT_EQ(send(register_message(bundle)), 0);
    ASSERT_EQ(send(register_message("a")), 0);  // once, however often it went out
    ASSERT_EQ(send(unregister_message("b")), 0);
    ASSERT_EQ(send(check_message()), 0);
    // The peer dies with all of it unread.
    restart_and_reconnect(p);
    ASSERT_TRUE(pump_until([&] { return got.packets.size() >= 2; }));
    // Two packets are expected, and the extra 30 ms would let a wrong third one show up, such as a
    // second "a" or the unregistered "b".
    pump_for(30);
    EXPECT_EQ(unregistered_names(got.packets), (std::multiset<std::string>{"a", "c"}));
    // The new connection carries nothing yet: a second end owes nothing.
    got.packets.clear();
    restart_and_reconnect(p);
    pump_for(30);
    EXPECT_TRUE(got.packets.empty());
}

TEST_F(linux_registrations_after_reconnect, owed_messages_come_from_the_loop_after_a_send_reconnects) {
    peer p;
    p.listen();
    ASSERT_EQ(send(register_message("a")), 0);
    ASSERT_TRUE(p.accept());
    p.restart();
    // The send finds the connection dead and makes the new one itself.
    ASSERT_EQ(send(check_message()), 0);
    // No dispatch has run since the restart, so a connection waiting here can only come from the
    // send.
    ASSERT_TRUE(p.accept(0));
    EXPECT_TRUE(got.packets.empty()) << "nothing reaches the callback inside a send";
    ASSERT_TRUE(pump_until([&] { return !got.packets.empty(); }));
    EXPECT_EQ(unregistered_names(got.packets), (std::multiset<std::string>{"a"}));
}

// The second register message replaces the one lost with the old connection; a late
// MSG_UNREGISTERED for "a" would contradict the registration just sent.
TEST_F(linux_registrations_after_reconnect, a_registration_sent_again_on_the_new_connection_is_settled) {
    peer p;
    p.listen();
    ASSERT_EQ(send(register_message("a")), 0);
    ASSERT_TRUE(p.accept());
    p.restart();
    ASSERT_EQ(send(register_message("a")), 0);  // reconnects, before the loop ran
    ASSERT_TRUE(p.accept(0));
    pump_for(30);
    EXPECT_TRUE(got.packets.empty());
}

TEST_F(linux_registrations_after_reconnect, nothing_is_owed_for_what_was_settled_or_never_carried) {
    struct case_t {
        const char *what;
        // Runs with the peer listening and must leave it with an accepted connection, which the
        // loop below then ends.
        std::function<void(linux_registrations_after_reconnect &, peer &)> before_end;
    };
    const case_t cases[] = {
        {"the server answered MSG_UNREGISTERED (a refusal)",
         [](linux_registrations_after_reconnect &t, peer &p) {
             ASSERT_EQ(t.send(register_message("a")), 0);
             ASSERT_TRUE(p.accept());
             ASSERT_EQ(p.send(unregistered_message("a")), long(unregistered_message("a").size()));
             ASSERT_TRUE(pump_until([&] { return t.got.packets.size() == 1; }));
             // Drops the server's own answer, so that the final check sees only what follows the
             // restart.
             t.got.packets.clear();
         }},
        {"the library closed the connection (a send to another endpoint)",
         [](linux_registrations_after_reconnect &t, peer &p) {
             peer other("other_endpoint");
             other.listen();
             ASSERT_EQ(t.send(register_message("a")), 0);
             ASSERT_TRUE(p.accept());
             // This send moves the handle away from `p`, and the next one moves it back. The
             // connection accepted last has therefore carried a check message but never the
             // registration.
             ASSERT_EQ(t.send(check_message(), "other_endpoint"), 0);
             ASSERT_EQ(t.send(check_message()), 0);
             ASSERT_TRUE(p.accept());
         }},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        peer p;
        p.listen();
        c.before_end(*this, p);
        restart_and_reconnect(p);
        pump_for(30);
        EXPECT_TRUE(got.packets.empty());
        got.packets.clear();
        // The handle is shared by all cases. A send to an endpoint nobody listens on fails, but
        // still gives up the current connection, so the next case starts with a new one.
        ASSERT_EQ(send(check_message(), "another_endpoint_to_drop_the_connection"), -ENOENT);
    }
}

// The same loss that yields a MSG_UNREGISTERED on server_endpoint yields none here: only the
// endpoint name differs.
TEST_F(linux_registrations_after_reconnect, other_endpoints_remember_nothing) {
    peer p("other_endpoint");
    p.listen();
    ASSERT_EQ(send(register_message("a"), "other_endpoint"), 0);
    ASSERT_TRUE(p.accept());
    restart_and_reconnect(p);
    pump_for(30);
    EXPECT_TRUE(got.packets.empty());
}

}  // namespace
}  // namespace linux_platform_test
