// The link to the server: opening the IPC handle, numbering messages,
// buffers and the send result, seen through check-and-download requests,
// the simplest message the library sends.
#include <gmock/gmock.h>

#include "library_fixture.h"

namespace library_test {
namespace {

using testing::ElementsAre;

// Every request takes the same path: open the handle, install the receive callback, get a buffer,
// send it and release it, then cancel the retry timer if the message was taken or arm it if not.
// The handle, once complete, is kept for later messages. The tests make one step fail at a time,
// then check which calls still follow and which number the next message gets.
class ServerLink : public LibraryTest {};

// The order matters: the callback is installed before the first send, so that an answer finds a
// receiver, and the buffer is released only after the send. The retry timer is cancelled even
// though none was armed.
TEST_F(ServerLink, first_message_opens_handle_installs_callback_and_is_numbered_1) {
    asset_bundle_check_and_download();
    EXPECT_THAT(tp::call_names(),
                ElementsAre("debug_gethandle", "kelipc_create", "kelipc_msg_ret_register",
                            "slab_dcalloc", "kelipc_msg_send", "slab_cbcontext_free",
                            "ctimer_unsetup_internal"));
    auto create = tp::calls_of("kelipc_create").at(0);
    EXPECT_EQ(create.args, std::vector<uintptr_t>{0});
    auto install = tp::calls_of("kelipc_msg_ret_register").at(0);
    EXPECT_EQ(install.args[0], tp::current_handle());
    EXPECT_NE(install.args[1], 0u);
    EXPECT_EQ(install.args[2], 0u);
    EXPECT_TRUE(tp::receive_callback_installed());

    auto alloc = tp::calls_of("slab_dcalloc").at(0);
    EXPECT_EQ(alloc.args[0], 1u);
    EXPECT_EQ(alloc.args[1], 1032u);
    EXPECT_EQ(alloc.text, "low/asset_bundle/asset_bundle_api");

    auto send = tp::calls_of("kelipc_msg_send").at(0);
    EXPECT_EQ(send.args[0], tp::current_handle());
    EXPECT_EQ(send.text, "asset_bundle_api_server");
    // Only the used part of the buffer is sent: 14 bytes here, out of the 1032 allocated.
    EXPECT_EQ(send.args[1], send.bytes.size());
    EXPECT_EQ(send.bytes, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00,
                                                0x00, 0x01, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(tp::calls_of("slab_cbcontext_free").at(0).text, "low/asset_bundle/asset_bundle_api");
}

// A refused send says nothing against the handle, so three messages share one handle and one
// callback.
TEST_F(ServerLink, open_handle_is_kept_for_every_later_message_even_after_failed_sends) {
    tp::set_send_result(-5);
    asset_bundle_check_and_download();
    asset_bundle_check_and_download();
    tp::set_send_result(0);
    asset_bundle_check_and_download();
    EXPECT_EQ(tp::calls_of("kelipc_create").size(), 1u);
    EXPECT_EQ(tp::calls_of("kelipc_msg_ret_register").size(), 1u);
    EXPECT_TRUE(tp::calls_of("kelipc_destroy").empty());
    EXPECT_EQ(tp::calls_of("kelipc_msg_send").size(), 3u);
}

// Nothing is remembered from a failed create, so each request tries again and stops there, before
// a buffer or a number is taken.
TEST_F(ServerLink, failed_create_is_tried_again_on_every_message_and_uses_no_number) {
    tp::set_create_fails(true);
    asset_bundle_check_and_download();
    asset_bundle_check_and_download();
    EXPECT_EQ(tp::calls_of("kelipc_create").size(), 2u);
    EXPECT_TRUE(tp::calls_of("kelipc_msg_ret_register").empty());
    EXPECT_TRUE(tp::calls_of("slab_dcalloc").empty());
    EXPECT_TRUE(tp::sent_messages().empty());

    tp::set_create_fails(false);
    asset_bundle_check_and_download();
    ASSERT_EQ(sent().size(), 1u);
    // The third request is the first to get as far as a message, and so it is number 1.
    EXPECT_EQ(sent()[0].seq, 1u);
}

// A handle without a callback could never receive, so it is given back and not kept half open. The
// next request has to repeat both steps.
TEST_F(ServerLink, failed_callback_install_destroys_that_handle_and_starts_over) {
    tp::set_register_callback_result(-1);
    asset_bundle_check_and_download();
    EXPECT_THAT(tp::call_names(),
                ElementsAre("debug_gethandle", "kelipc_create", "kelipc_msg_ret_register",
                            "kelipc_destroy", "ctimer_setup_internal"));
    auto install = tp::calls_of("kelipc_msg_ret_register").at(0);
    // The handle destroyed must be the very one whose callback could not be installed.
    EXPECT_EQ(tp::calls_of("kelipc_destroy").at(0).args[0], install.args[0]);
    EXPECT_TRUE(tp::sent_messages().empty());

    tp::set_register_callback_result(0);
    tp::clear_calls();
    asset_bundle_check_and_download();
    // The debug handle is not asked for again; only the work that failed is repeated.
    EXPECT_THAT(tp::call_names(),
                ElementsAre("kelipc_create", "kelipc_msg_ret_register", "slab_dcalloc",
                            "kelipc_msg_send", "slab_cbcontext_free", "ctimer_unsetup_internal"));
    EXPECT_EQ(sent().at(0).seq, 1u);
}

// The handle was complete before the allocation failed, so it survives, and the next request goes
// straight to a new buffer.
TEST_F(ServerLink, failed_buffer_allocation_keeps_handle_and_uses_no_number) {
    tp::fail_dcalloc_at(1);
    asset_bundle_check_and_download();
    EXPECT_TRUE(tp::sent_messages().empty());
    EXPECT_NE(tp::current_handle(), 0u);
    asset_bundle_check_and_download();
    EXPECT_EQ(tp::calls_of("kelipc_create").size(), 1u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].seq, 1u);
}

// The number is spent once the message is handed to the send, whatever the result. Failures before
// that point leave it for the next message.
TEST_F(ServerLink, refused_send_uses_up_its_number) {
    tp::set_send_result(-1);
    asset_bundle_check_and_download();
    tp::set_send_result(0);
    asset_bundle_check_and_download();
    asset_bundle_check_and_download();
    auto messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].seq, 1u);
    EXPECT_EQ(messages[1].seq, 2u);
    EXPECT_EQ(messages[2].seq, 3u);
}

// The equal counts alone could hide one buffer released twice and another leaked. Together with
// the empty list of live allocations they rule that out.
TEST_F(ServerLink, every_buffer_is_released_once_whatever_the_outcome) {
    const int send_results[] = {0, 1, 1000, -1, -32};
    for (int result : send_results) {
        tp::set_send_result(result);
        asset_bundle_check_and_download();
    }
    auto allocs = tp::calls_of("slab_dcalloc");
    auto frees = tp::calls_of("slab_cbcontext_free");
    EXPECT_EQ(allocs.size(), 5u);
    EXPECT_EQ(frees.size(), 5u);
    EXPECT_TRUE(tp::live_allocations().empty());
}

// Sending any non-negative result counts as taken: no retry follows.
TEST_F(ServerLink, send_result_zero_or_positive_counts_as_taken) {
    // The values run from zero to the largest int and include 14, the length of this message, so a
    // test for exactly zero would fail here.
    const int taken[] = {0, 1, 14, 0x7fffffff};
    for (int result : taken) {
        SCOPED_TRACE(result);
        tp::set_send_result(result);
        // Clearing in each round makes the count of one cancel apply to this result alone.
        tp::clear_calls();
        // The caller sees 0 for each of these, not the platform's own result.
        EXPECT_EQ(0, asset_bundle_check_and_download());
        EXPECT_TRUE(tp::calls_of("ctimer_setup_internal").empty());
        EXPECT_EQ(tp::calls_of("ctimer_unsetup_internal").size(), 1u);
    }
}

}  // namespace
}  // namespace library_test
