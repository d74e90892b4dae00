// The receive callback's frame: sizes, the head, the bundle name and the
// dispatch on the message type.
#include "library_fixture.h"

namespace library_test {
namespace {

class Receive : public LibraryTest {
protected:
    void SetUp() override {
        // The receive callback is installed with the first message.
        asset_bundle_check_and_download();
        ASSERT_TRUE(tp::receive_callback_installed());
        tp::clear_calls();
    }
};

// A message that is only a head (as an unregistered message is), written
// by hand so that it may also be longer than a message buffer.
std::vector<uint8_t> head(uint32_t type, const std::string &name) {
    std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(type),
                                  0x07, 0x00, 0x00, 0x00, 0x09, 0x01};
    size_t n = name.size() + 1;
    bytes.push_back(static_cast<uint8_t>(n >> 8));
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    return bytes;
}

TEST_F(Receive, empty_message_is_taken_without_allocating) {
    EXPECT_EQ(0, tp::deliver(nullptr, 0));
    EXPECT_TRUE(tp::calls_of("slab_dcalloc").empty());
}

TEST_F(Receive, result_by_size_and_head) {
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        int64_t result;
    };
    std::vector<uint8_t> oversized = head(UNREGISTERED, std::string(1011, 'x'));
    ASSERT_EQ(oversized.size(), 1025u);
    std::vector<uint8_t> full = head(UNREGISTERED, std::string(1010, 'x'));
    ASSERT_EQ(full.size(), 1024u);
    std::vector<uint8_t> good = head(UNREGISTERED, "b");
    auto with = [&](size_t index, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[index] = value;
        return bytes;
    };
    const row rows[] = {
        {"1025 bytes", oversized, -2},
        {"1024 bytes", full, 0},
        {"4 bytes", {0x00, 0x00, 0x00, 0x06}, -99},
        {"9 bytes, tags right", {0x00, 0x00, 0x00, 0x00, 0x06, 0x07, 0x00, 0x00, 0x00}, -99},
        {"10 bytes, no name", {0x00, 0x00, 0x00, 0x00, 0x06, 0x07, 0x00, 0x00, 0x00, 0x01}, -99},
        {"first byte not ENUM", with(0, 0x07), -99},
        {"byte 5 not UINT32", with(5, 0x00), -99},
        {"name not a STRING", with(10, 0x07), -99},
        {"name count past the end", with(12, 0x09), -99},
        {"sequence number 0", with(9, 0x00), 0},
        {"type 1", head(CHECK_AND_DOWNLOAD, "b"), -100},
        {"type 2", head(REGISTER, "b"), -100},
        {"type 3", head(UNREGISTER, "b"), -100},
        {"type 5", head(ACTIVATION_COMPLETE, "b"), -100},
        {"type 0x0100 0006", with(3, 0x01), -100},
        {"type 7 with unreadable name", [&] {
             auto bytes = head(7, "b");
             bytes[10] = 0x08;
             return bytes;
         }(), -99},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.result, tp::deliver(r.bytes));
    }
    EXPECT_TRUE(tp::sent_messages().empty());
    EXPECT_EQ(tp::calls_of("slab_dcalloc").size(), std::size(rows));
    EXPECT_EQ(tp::calls_of("slab_cbcontext_free").size(), std::size(rows));
}

TEST_F(Receive, allocation_comes_first_so_oversized_meets_failed_allocation_as_minus_1) {
    tp::fail_dcalloc_always(true);
    EXPECT_EQ(-1, tp::deliver(head(UNREGISTERED, std::string(1011, 'x'))));
    EXPECT_EQ(-1, tp::deliver(head(UNREGISTERED, "b")));
    tp::fail_dcalloc_always(false);
}

TEST_F(Receive, receive_buffer_is_tagged_like_every_allocation) {
    tp::deliver(head(UNREGISTERED, "b"));
    auto alloc = tp::calls_of("slab_dcalloc").at(0);
    EXPECT_EQ(alloc.args[0], 1u);
    EXPECT_EQ(alloc.args[1], 1032u);
    EXPECT_EQ(alloc.text, "low/asset_bundle/asset_bundle_api");
}

// The receive callback is reached here while the library holds no link: it
// installed the callback, the platform then refused it, and the library
// closed the handle again. Receiving must not open a new one.
class ReceiveWithoutLink : public LibraryTest {};

TEST_F(ReceiveWithoutLink, receiving_never_touches_the_link) {
    tp::set_register_callback_result(-1);
    auto defer = [](const char *, const char *, const char *, bool, const char *,
                    void *) -> asset_bundle_activation { return ASSET_BUNDLE_DEFERRED; };
    ASSERT_EQ(0, asset_bundle_register("b", nullptr, "1", 1, 0, defer, nullptr));
    auto installs = tp::calls_of("kelipc_msg_ret_register");
    ASSERT_EQ(installs.size(), 1u);
    ASSERT_EQ(tp::current_handle(), 0u);
    auto receive = reinterpret_cast<kelipc_receive_cb>(installs[0].args[1]);
    tp::clear_calls();
    const std::vector<uint8_t> messages[] = {
        head(UNREGISTERED, "b"),
        new_content_message("b", "/p", "/q", true, "2"),  // deferred: no reply
    };
    for (const auto &bytes : messages) {
        EXPECT_EQ(0, receive(0, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    EXPECT_EQ(tp::calls_of("slab_dcalloc").size(), 2u);
    EXPECT_TRUE(tp::calls_of("kelipc_create").empty());
    EXPECT_TRUE(tp::calls_of("kelipc_msg_ret_register").empty());
    EXPECT_TRUE(tp::calls_of("kelipc_msg_send").empty());
}

}  // namespace
}  // namespace library_test
