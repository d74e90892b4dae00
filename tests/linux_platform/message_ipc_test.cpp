// Message IPC of the Linux platform against a plain SOCK_SEQPACKET peer.
#include <errno.h>
#include <signal.h>

#include <chrono>

#include "peer.h"

namespace linux_platform_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Gives each test one handle whose packets are recorded in got. No connection exists until a test
// sends, so tests that need one call connect_to() first.
class linux_message_ipc : public runtime_dir_test {
  protected:
    void SetUp() override {
        runtime_dir_test::SetUp();
        signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
        handle = kelipc_create(0);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(kelipc_msg_ret_register(handle, record_packet, &got), 0);
    }
    void TearDown() override {
        // Tests that destroy the handle themselves set it to 0, which no created handle is
        // expected to be, so it is not destroyed twice.
        if (handle) {
            EXPECT_EQ(kelipc_destroy(handle), 0);
        }
        runtime_dir_test::TearDown();
    }
    int send(const std::vector<uint8_t> &packet, const char *endpoint = server_endpoint) {
        return kelipc_msg_send(handle, endpoint, packet.data(), uint32_t(packet.size()));
    }
    // Connects the handle with a first packet and accepts it at the peer.
    void connect_to(peer &p) {
        // The first packet is read off here so that a later receive() sees only what the test
        // itself sent. A failed ASSERT leaves just this function; the calling test goes on.
        ASSERT_EQ(send(bytes(10)), 0);
        ASSERT_TRUE(p.accept());
        std::vector<uint8_t> first;
        ASSERT_TRUE(p.receive(first));
    }
    kelipc_handle handle = 0;
    // Its address is registered as the user data of the handle, so it must outlive the handle;
    // TearDown destroys the handle while this member still exists.
    received got;
};

TEST_F(linux_message_ipc, create_does_not_connect_and_send_connects_on_demand) {
    peer p;
    p.listen();
    EXPECT_FALSE(p.connection_pending(50));
    const auto msg = bytes(28);
    EXPECT_EQ(send(msg), 0);
    // Accepts without waiting and without running the loop, so the connection must have been made
    // inside the send itself.
    ASSERT_TRUE(p.accept(0)) << "the send connected at once";
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet, msg);
    // Later sends use the same connection.
    EXPECT_EQ(send(bytes(5, 9)), 0);
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet, bytes(5, 9));
    EXPECT_FALSE(p.connection_pending(0));
}

TEST_F(linux_message_ipc, send_to_missing_endpoint_is_negative_at_once) {
    EXPECT_EQ(send(bytes(10)), -ENOENT) << "no socket file";
    peer p;
    p.listen();
    // Leaves the socket file in place, which is what separates -ECONNREFUSED here from the -ENOENT
    // above.
    p.stop_listening(false);
    EXPECT_EQ(send(bytes(10)), -ECONNREFUSED) << "socket file, nobody listening";
    p.listen();
    EXPECT_EQ(send(bytes(10)), 0) << "a later send connects";
}

TEST_F(linux_message_ipc, bad_arguments_are_refused) {
    const auto msg = bytes(4);
    // Offset far enough from the only handle of this test to name none that exists; 0 is refused
    // in the same way.
    EXPECT_EQ(kelipc_msg_send(handle + 1000, server_endpoint, msg.data(), 4), -EBADF);
    EXPECT_EQ(kelipc_msg_send(0, server_endpoint, msg.data(), 4), -EBADF);
    EXPECT_EQ(kelipc_msg_send(handle, nullptr, msg.data(), 4), -EINVAL);
    EXPECT_EQ(kelipc_msg_send(handle, "a/b", msg.data(), 4), -EINVAL);
    EXPECT_EQ(kelipc_msg_send(handle, "", msg.data(), 4), -EINVAL);
    EXPECT_EQ(kelipc_msg_send(handle, server_endpoint, nullptr, 4), -EINVAL);
    EXPECT_EQ(kelipc_msg_ret_register(handle + 1000, record_packet, nullptr), -EBADF);
    EXPECT_EQ(kelipc_destroy(handle + 1000), -EBADF);
}

TEST_F(linux_message_ipc, handles_are_distinct_and_not_reused) {
    kelipc_handle second = kelipc_create(0);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, handle);
    EXPECT_EQ(kelipc_destroy(second), 0);
    // A second destroy must find nothing, and the next handle must differ from this one, so that a
    // stale handle cannot reach a newer object.
    EXPECT_EQ(kelipc_destroy(second), -EBADF);
    kelipc_handle third = kelipc_create(0);
    EXPECT_NE(third, second);
    EXPECT_EQ(kelipc_destroy(third), 0);
}

TEST_F(linux_message_ipc, peer_packet_reaches_callback_only_from_the_loop) {
    peer p;
    p.listen();
    connect_to(p);
    ASSERT_EQ(p.send(bytes(30, 3)), 30);
    // A platform call does not deliver it...
    EXPECT_EQ(send(bytes(10)), 0);
    EXPECT_TRUE(got.packets.empty());
    // ...the loop does, with the handle and the user data.
    ASSERT_TRUE(pump_until([&] { return got.packets.size() == 1; }));
    EXPECT_EQ(got.packets[0], bytes(30, 3));
    EXPECT_EQ(got.handles[0], handle);
    EXPECT_EQ(got.user_data[0], &got);
}

TEST_F(linux_message_ipc, packets_reach_callback_with_their_true_size) {
    peer p;
    p.listen();
    connect_to(p);
    // On a SOCK_SEQPACKET socket a read of 0 bytes is also how the end of a connection looks, so
    // size 0 checks that an empty packet is delivered and the connection stays up for the sizes
    // after it. The pairs 1024 and 1025 catch a limit at that size.
    const size_t sizes[] = {0, 1, 14, 1024, 1025, 2000, 65536};
    for (size_t size : sizes) {
        SCOPED_TRACE("packet of " + std::to_string(size) + " bytes");
        got.packets.clear();
        // The seed is the size modulo 256, so 1025 gives seed 1 and 2000 gives 208.
        ASSERT_EQ(p.send(bytes(size, uint8_t(size))), long(size));
        ASSERT_TRUE(pump_until([&] { return got.packets.size() == 1; }));
        EXPECT_EQ(got.packets[0].size(), size);
        EXPECT_EQ(got.packets[0], bytes(size, uint8_t(size)));
    }
}

TEST_F(linux_message_ipc, packets_arrive_in_order_one_call_each) {
    peer p;
    p.listen();
    connect_to(p);
    // The packet number is the seed and stays below 256, so each packet has its own content and a
    // swapped, merged or lost one is noticed.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p.send(bytes(20, uint8_t(i))), 20);
    ASSERT_TRUE(pump_until([&] { return got.packets.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got.packets[i], bytes(20, uint8_t(i))) << i;
}

TEST_F(linux_message_ipc, loop_reconnects_after_peer_restart) {
    peer p;
    p.listen();
    connect_to(p);
    // The old connection ends and the peer listens again, while the test itself calls no send.
    // Only pumping the loop can bring the new connection.
    p.restart();
    // No send: the loop sees the end, waits its backoff and connects again.
    ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }));
    ASSERT_TRUE(p.accept(0));
    ASSERT_EQ(p.send(bytes(40, 5)), 40);
    ASSERT_TRUE(pump_until([&] { return got.packets.size() == 1; }));
    EXPECT_EQ(got.packets[0], bytes(40, 5));
    // And the application's sends go to the new connection.
    EXPECT_EQ(send(bytes(12, 6)), 0);
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet, bytes(12, 6));
}

TEST_F(linux_message_ipc, loop_keeps_reconnecting_while_peer_is_away) {
    peer p;
    p.listen();
    connect_to(p);
    p.close_connection();
    p.stop_listening(true);
    // Backoff 1, 2, 4, 8 ms (scaled by 0.01) and so on: attempts fail meanwhile.
    pump_for(100);
    p.listen();
    ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }));
    ASSERT_TRUE(p.accept(0));
    ASSERT_EQ(p.send(bytes(3)), 3);
    ASSERT_TRUE(pump_until([&] { return got.packets.size() == 1; }));
}

TEST_F(linux_message_ipc, send_after_peer_restart_reconnects_at_once) {
    peer p;
    p.listen();
    connect_to(p);
    p.restart();
    // The loop has not run: the send finds the old connection dead and makes
    // a new one itself.
    EXPECT_EQ(send(bytes(9, 2)), 0);
    ASSERT_TRUE(p.accept(0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet, bytes(9, 2));
}

// Covers three states: the first send meets the dead connection, the second follows a failed send,
// and the third comes after the loop has had time to handle the loss. The exact error is left
// open; only the sign is checked.
TEST_F(linux_message_ipc, send_after_peer_closed_is_negative_without_sigpipe) {
    peer p;
    p.listen();
    connect_to(p);
    p.close_connection();
    p.stop_listening(true);
    EXPECT_LT(send(bytes(10)), 0);  // SIGPIPE would have ended the program
    EXPECT_LT(send(bytes(10)), 0);
    pump_for(20);
    EXPECT_LT(send(bytes(10)), 0);
}

// The packet is already queued on the handle's side when the peer closes. The failing send that
// notices the loss must not throw it away: the loop still has to hand it to the callback.
TEST_F(linux_message_ipc, packets_sent_before_the_peer_left_are_still_delivered) {
    peer p;
    p.listen();
    connect_to(p);
    ASSERT_EQ(p.send(bytes(15, 4)), 15);
    p.close_connection();
    p.stop_listening(true);
    EXPECT_LT(send(bytes(10)), 0);  // finds the peer gone
    ASSERT_TRUE(pump_until([&] { return got.packets.size() == 1; }));
    EXPECT_EQ(got.packets[0], bytes(15, 4));
}

TEST_F(linux_message_ipc, full_peer_queue_gives_negative_send_without_blocking) {
    peer p;
    p.listen();
    connect_to(p);
    const auto msg = bytes(1000);
    // The loop below ends at the first send that does not give 0. Its cap of 1000000 packets only
    // ends the test if the queue never fills up, and result would then still be 0 and fail the
    // check.
    int result = 0;
    int sent = 0;
    auto start = clock_type::now();
    while (sent < 1000000 && (result = send(msg)) == 0) ++sent;
    auto took = clock_type::now() - start;
    EXPECT_EQ(result, -EAGAIN) << "after " << sent << " packets";
    EXPECT_GT(sent, 0);
    EXPECT_LT(took, std::chrono::seconds(2));
    // The connection stays; once the peer reads, sends are taken again.
    std::vector<uint8_t> packet;
    // The peer takes 20 packets off the full queue to make room. That no connection is pending
    // afterwards shows the next send used the old one.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(send(msg), 0);
    EXPECT_FALSE(p.connection_pending(0));
}

TEST_F(linux_message_ipc, destroy_from_inside_the_callback_is_safe) {
    peer p;
    p.listen();
    connect_to(p);
    // Five packets are waiting when the first one destroys the handle. The loop must drop the
    // other four, so the count stays at 1 even after more pumping. Clearing handle keeps TearDown
    // from destroying it again.
    got.on_packet = [&](kelipc_handle h) {
        EXPECT_EQ(kelipc_destroy(h), 0);
        handle = 0;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(p.send(bytes(8)), 8);
    ASSERT_TRUE(pump_until([&] { return !got.packets.empty(); }));
    pump_for(20);
    EXPECT_EQ(got.packets.size(), 1u);
    std::vector<uint8_t> packet;
    EXPECT_FALSE(p.receive(packet, 50));  // the connection is closed: EOF, no packet
}

TEST_F(linux_message_ipc, send_from_inside_the_callback_works) {
    peer p;
    p.listen();
    connect_to(p);
    // The reply leaves while the loop is still delivering, on the connection that brought the
    // packet; the peer reads it from that same connection.
    got.on_packet = [&](kelipc_handle h) {
        const auto reply = bytes(6, 8);
        EXPECT_EQ(kelipc_msg_send(h, server_endpoint, reply.data(), 6), 0);
    };
    ASSERT_EQ(p.send(bytes(8)), 8);
    ASSERT_TRUE(pump_until([&] { return !got.packets.empty(); }));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(p.receive(packet));
    EXPECT_EQ(packet, bytes(6, 8));
}

TEST_F(linux_message_ipc, packets_without_a_callback_are_dropped) {
    // A null callback is accepted and takes the place of the one from SetUp.
    ASSERT_EQ(kelipc_msg_ret_register(handle, nullptr, nullptr), 0);
    peer p;
    p.listen();
    connect_to(p);
    ASSERT_EQ(p.send(bytes(8)), 8);
    // Gives the loop time to read the packet. If it were left in the socket, the dispatch below
    // would have something to do, or the callback registered later would receive it.
    pump_for(20);
    EXPECT_EQ(ab_loop_dispatch(), 0) << "read and dropped, not left pending";
    ASSERT_EQ(kelipc_msg_ret_register(handle, record_packet, &got), 0);
    ASSERT_EQ(p.send(bytes(8, 2)), 8);
    ASSERT_TRUE(pump_until([&] { return got.packets.size() == 1; }));
    EXPECT_EQ(got.packets[0], bytes(8, 2));
}

TEST_F(linux_message_ipc, send_to_another_endpoint_moves_the_connection) {
    peer first;
    first.listen();
    peer second("other_endpoint");
    second.listen();
    connect_to(first);
    // A handle has one connection at a time, so naming a different endpoint connects there and
    // gives up the first peer.
    EXPECT_EQ(send(bytes(4), "other_endpoint"), 0);
    ASSERT_TRUE(second.accept(0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(second.receive(packet));
    // The first connection was closed.
    EXPECT_FALSE(first.receive(packet, 50));
}

TEST_F(linux_message_ipc, destroy_closes_the_connection_and_stops_reconnecting) {
    peer p;
    p.listen();
    connect_to(p);
    EXPECT_EQ(kelipc_destroy(handle), 0);
    handle = 0;
    std::vector<uint8_t> packet;
    EXPECT_FALSE(p.receive(packet, 50));
    // The peer listens again and the loop runs for 100 ms, ample for a retry; a reconnect left
    // over from the destroyed handle would show as a pending connection.
    p.restart();
    pump_for(100);
    EXPECT_FALSE(p.connection_pending(0));
}

TEST_F(linux_message_ipc, destroy_releases_every_descriptor) {
    ab_loop_get_fd();  // the loop's own descriptor stays for the process
    peer p;
    p.listen();
    // Taken after the loop and the listening socket exist, so both are part of the count. The
    // handle of the fixture has not connected and does not change it during the test.
    int before = open_fd_count();
    kelipc_handle other = kelipc_create(0);
    const auto msg = bytes(4);
    ASSERT_EQ(kelipc_msg_send(other, server_endpoint, msg.data(), 4), 0);
    ASSERT_TRUE(p.accept());
    p.restart();  // the loop reconnects: a retry timer and a new socket
    ASSERT_TRUE(pump_until([&] { return p.connection_pending(0); }));
    ASSERT_TRUE(p.accept(0));
    EXPECT_EQ(kelipc_destroy(other), 0);
    // The peer lives in the same process, so its end of the connection is counted too and must be
    // closed before the comparison.
    p.close_connection();
    EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace linux_platform_test
