// Registrations: the table, the register and unregister messages, the
// retry from the registration timer and every change of a registration's
// state.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library_fixture.h"

namespace library_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Each test drives the public calls against the test platform, which records calls and sent
// messages, chooses the send result, fires timers and delivers the server's messages.
// asset_bundle_registered answers 1 for a registration that is registered, pending or
// unregistering, so it cannot tell these states apart. The tests tell them apart by firing timer 8
// and looking at which names are sent again. A refused send is recorded like a taken one, so
// counts of sent messages include both.
class Registrations : public LibraryTest {
protected:
    callback_log log;

    int reg(const std::string &name, const char *version = "1", uint32_t type_version = 3,
            uint32_t opaque = 0) {
        return asset_bundle_register(name.c_str(), nullptr, version, type_version, opaque,
                                     record_callback, &log);
    }
    // The index is a mark taken earlier with sent_count. It goes stale if tp::clear_calls runs in
    // between, because that empties the list of sent messages too.
    static std::vector<std::string> names_sent_since(size_t first, uint32_t type) {
        std::vector<std::string> names;
        auto all = sent();
        for (size_t i = first; i < all.size(); ++i)
            if (all[i].type == type) names.push_back(all[i].name);
        return names;
    }
    static size_t sent_count() { return tp::sent_messages().size(); }
    // Whether the registration is pending: the retry timer sends exactly the
    // pending ones.
    static std::vector<std::string> resent_by_retry() {
        // Asking changes the state: sends succeed from here on, so the names returned are no
        // longer pending and a second call finds nothing. An empty result can also mean that the
        // timer was not armed at all.
        size_t before = sent_count();
        tp::set_send_result(0);
        if (!tp::fire_timer(8)) return {};
        return names_sent_since(before, REGISTER);
    }
};

// The opaque value has its top bit set and four different bytes, so a sign extension or a swapped
// byte order would show in the comparison.
TEST_F(Registrations, register_sends_every_value_and_records_registration) {
    EXPECT_EQ(0, asset_bundle_register("maps", nullptr, "1.2", 7, 0xA1B2C3D4, record_callback,
                                       &log));
    EXPECT_EQ(1, asset_bundle_registered("maps"));
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, REGISTER);
    EXPECT_EQ(messages[0].seq, 1u);
    EXPECT_EQ(messages[0].name, "maps");
    ASSERT_EQ(messages[0].rest.size(), 3u);
    EXPECT_EQ(messages[0].rest[0].text, "1.2");
    EXPECT_EQ(messages[0].rest[1].tag, 0x07);
    EXPECT_EQ(messages[0].rest[1].number, 7u);
    EXPECT_EQ(messages[0].rest[2].number, 0xA1B2C3D4u);
    // A register message that was taken leaves nothing to retry, so no timer may be armed.
    EXPECT_FALSE(tp::timer_armed_with_value(8));
    EXPECT_EQ(tp::calls_of("debug_gethandle").size(), 1u);
}

// The second call needs no unregister in between and sends again although the first message was
// taken. Using a second log shows that the callback's context is replaced along with the version,
// type version and opaque value.
TEST_F(Registrations, registering_again_replaces_every_value_and_sends_again) {
    callback_log other;
    reg("maps", "1", 3, 10);
    asset_bundle_register("maps", nullptr, "2", 4, 20, record_callback, &other);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].seq, 2u);
    EXPECT_EQ(messages[1].rest[0].text, "2");
    EXPECT_EQ(messages[1].rest[1].number, 4u);
    EXPECT_EQ(messages[1].rest[2].number, 20u);

    // Content for the name must reach only the newest context: the first log stays empty and the
    // event carries the address of the second.
    tp::deliver(new_content_message("maps", "/a", "/b", false, "3"));
    EXPECT_TRUE(log.events.empty());
    ASSERT_EQ(other.events.size(), 1u);
    EXPECT_EQ(other.events[0].user_context, &other);
}

// Failing to reach the server is no failure for the caller: registering still returns 0 and the
// work is left to the retry timer. The first three rows fail once and succeed on the retry; the
// last can never be sent, because its message does not fit the buffer.
TEST_F(Registrations, undelivered_register_stays_pending_and_arms_retry_timer) {
    struct row {
        const char *what;
        void (*set_up)();
        std::string name;
    };
    const row rows[] = {
        {"send refused", [] { tp::set_send_result(-1); }, "maps"},
        {"no IPC handle", [] { tp::set_create_fails(true); }, "maps"},
        {"no buffer", [] { tp::fail_dcalloc_at(1); }, "maps"},
        {"message too long", [] {}, std::string(1000, 'n')},
    };
    // Each row runs in a child process, so that each starts from the
    // library's load-time state.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // A failed expectation in the child would not reach the parent's test result, so the child
        // gathers everything in one flag and reports it as its exit status.
        if (child == 0) {
            r.set_up();
            bool ok = reg(r.name) == 0 && asset_bundle_registered(r.name.c_str()) == 1 &&
                      tp::timer_armed_with_value(8);
            // Exactly one arming is expected. The size is tested first, so that the short-circuit
            // keeps arm[0] from being read when there was no call.
            auto arm = tp::calls_of("ctimer_setup_internal");
            ok = ok && arm.size() == 1 && arm[0].args[0] == 0 && arm[0].args[2] == 2 &&
                 arm[0].args[3] == 2 && arm[0].args[4] == 8 && arm[0].args[5] == 1 &&
                 arm[0].args[7] == 0 && arm[0].args[8] == 0 && arm[0].args[9] == 0;
            // Without this the row with no IPC handle would fail again during the retry. The
            // refused send needs no such line, since resent_by_retry resets the send result
            // itself.
            tp::set_create_fails(false);
            std::vector<std::string> resent = resent_by_retry();
            // The limit only separates the rows: "maps" has 4 characters and is resent, the long
            // name has 1000 and is not.
            bool fits = r.name.size() < 990;
            ok = ok && (fits ? resent == std::vector<std::string>{r.name} : resent.empty());
            // Delivered now (or, when too long, again pending with the timer armed).
            ok = ok && tp::timer_armed_with_value(8) == !fits;
            // _exit leaves at once. Returning would let the child carry on with the parent's
            // remaining tests, and exit would run its exit handlers.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // Both parts are needed: a child killed by a signal has no exit status to compare.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The names go in unsorted and must come out ordered by unsigned bytes, with a prefix before its
// extensions. "ab" precedes "a\xff" because 0x62 is below 0xff, and "\x80" follows "z"; comparing
// signed chars would put the high bytes first.
TEST_F(Registrations, retry_cancels_its_timer_first_then_sends_pending_in_key_order) {
    tp::set_send_result(-1);
    const std::vector<std::string> names = {"b", "a\xff", "ab", "", "\x80", "a", "\xff", "z",
                                            "B"};
    for (const auto &name : names) reg(name);
    tp::set_send_result(0);
    // Forgets the nine refused sends, so that the first recorded call is the retry's own first
    // step. The timer stays armed.
    tp::clear_calls();
    ASSERT_TRUE(tp::fire_timer(8));
    ASSERT_FALSE(tp::calls().empty());
    // The cancel has to precede the sends: coming after them, it would also cancel a timer that a
    // failed send had just armed again.
    EXPECT_EQ(tp::calls()[0].name, "ctimer_unsetup_internal");
    EXPECT_EQ(tp::calls()[0].args[1], 2u);
    std::vector<std::string> order;
    std::vector<uint32_t> seqs;
    for (const auto &m : sent()) {
        order.push_back(m.name);
        seqs.push_back(m.seq);
    }
    EXPECT_THAT(order, ElementsAre("", "B", "a", "ab", "a\xff", "b", "z", "\x80", "\xff"));
    // The nine refused messages used up numbers 1 to 9, so the retries carry 10 to 18.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], names.size() + 1 + i);
    EXPECT_TRUE(resent_by_retry().empty());
}

// Puts one name in each of the states the retry must pass over, next to two pending ones. A failed
// retry must leave a name pending and the timer armed, or it would never be sent again.
TEST_F(Registrations, retry_skips_registered_and_unregistering_and_retries_failures_again) {
    reg("registered");
    reg("unregistering");
    asset_bundle_unregister("unregistering");
    tp::set_send_result(-1);
    reg("pending-1");
    reg("pending-2");
    // Still refused at the first expiry: both stay pending and re-arm.
    size_t before = sent_count();
    ASSERT_TRUE(tp::fire_timer(8));
    EXPECT_THAT(names_sent_since(before, REGISTER), ElementsAre("pending-1", "pending-2"));
    EXPECT_TRUE(tp::timer_armed_with_value(8));
    EXPECT_THAT(resent_by_retry(), ElementsAre("pending-1", "pending-2"));
    EXPECT_FALSE(tp::timer_armed_with_value(8));
}

// Names are added before, between and after an expiry, and one is removed, so an order remembered
// from an earlier walk would give a wrong list. "b" stays because the server dropping a pending
// name does not remove it.
TEST_F(Registrations, retry_follows_every_change_of_the_table_between_expiries) {
    tp::set_send_result(-1);
    reg("b");
    reg("d");
    ASSERT_TRUE(tp::fire_timer(8));  // both still refused
    reg("a");
    reg("c");
    asset_bundle_unregister("d");  // refused: removed at once
    tp::deliver(unregistered_message("b"));
    ASSERT_TRUE(tp::fire_timer(8));
    size_t before = sent_count();
    tp::set_send_result(0);
    ASSERT_TRUE(tp::fire_timer(8));
    EXPECT_THAT(names_sent_since(before, REGISTER), ElementsAre("a", "b", "c"));
    EXPECT_EQ(0, asset_bundle_registered("d"));
}

// The retry walks the table itself: a registration removed between two
// retries is never reached again (under AddressSanitizer a walk over a
// stale copy of the order reads the freed record).
TEST_F(Registrations, retry_after_a_confirmed_unregistration_walks_only_what_is_left) {
    tp::set_send_result(-1);
    reg("a");
    reg("b");
    ASSERT_TRUE(tp::fire_timer(8));  // both still refused
    // The unregister message has to be taken here. Refused, it would remove "a" at once and leave
    // nothing for the server's confirmation to do.
    tp::set_send_result(0);
    asset_bundle_unregister("a");  // taken: waiting for the server
    EXPECT_EQ(0, tp::deliver(unregistered_message("a")));
    EXPECT_EQ(0, asset_bundle_registered("a"));
    EXPECT_THAT(resent_by_retry(), ElementsAre("b"));
}

// The lookup of "x" guards against a comparison that stops at the end of the shorter name, which
// would take the empty name as a match for everything.
TEST_F(Registrations, empty_name_is_registered_like_any_other) {
    EXPECT_EQ(0, reg(""));
    EXPECT_EQ(1, asset_bundle_registered(""));
    EXPECT_EQ(0, asset_bundle_registered("x"));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].name, "");
}

// Removal takes two steps: the taken message only marks the registration as unregistering, and the
// server's answer deletes it. No timer is armed, since this answer was asked for and is not the
// server dropping a live registration.
TEST_F(Registrations, unregister_taken_waits_for_server_then_confirmation_removes) {
    reg("maps");
    asset_bundle_unregister("maps");
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].type, UNREGISTER);
    EXPECT_EQ(messages[1].name, "maps");
    EXPECT_EQ(messages[1].seq, 2u);
    EXPECT_TRUE(messages[1].rest.empty());
    EXPECT_EQ(1, asset_bundle_registered("maps"));
    EXPECT_EQ(0, tp::deliver(unregistered_message("maps")));
    EXPECT_EQ(0, asset_bundle_registered("maps"));
    EXPECT_FALSE(tp::timer_armed_with_value(8));
}

// When the message never leaves, no confirmation will come to finish the removal, so the
// registration must go immediately.
TEST_F(Registrations, unregister_not_taken_or_not_built_removes_at_once) {
    reg("refused");
    tp::set_send_result(-3);
    asset_bundle_unregister("refused");
    EXPECT_EQ(0, asset_bundle_registered("refused"));

    // A name whose unregister message cannot fit (nor its register message).
    tp::set_send_result(0);
    // At 1011 characters the register message fails too, yet the name is in the table as pending.
    // The unchanged count below shows that no send was even tried.
    std::string long_name(1011, 'n');
    reg(long_name);
    EXPECT_EQ(1, asset_bundle_registered(long_name.c_str()));
    size_t before = sent_count();
    asset_bundle_unregister(long_name.c_str());
    EXPECT_EQ(sent_count(), before);
    EXPECT_EQ(0, asset_bundle_registered(long_name.c_str()));
    // Nothing is left for the retry to send.
    EXPECT_TRUE(resent_by_retry().empty());
}

// A missing buffer is treated differently from a refused send or a message that does not fit: the
// registration stays exactly as it was, and the caller can unregister again.
TEST_F(Registrations, unregister_without_buffer_changes_nothing) {
    reg("maps");
    tp::set_send_result(-1);
    reg("pending");  // keeps the retry timer armed
    tp::set_send_result(0);
    tp::fail_dcalloc_at(1);
    asset_bundle_unregister("maps");
    EXPECT_EQ(1, asset_bundle_registered("maps"));
    // The two are the register message for "maps" and the refused one for "pending".
    EXPECT_EQ(sent_count(), 2u);
    // Still registered, not pending: the retry sends only the other one.
    EXPECT_THAT(resent_by_retry(), ElementsAre("pending"));
    // Nor unregistering: the server's word makes it pending, not gone.
    EXPECT_EQ(0, tp::deliver(unregistered_message("maps")));
    EXPECT_EQ(1, asset_bundle_registered("maps"));
    EXPECT_THAT(resent_by_retry(), ElementsAre("maps"));
}

// The name is looked up before anything is opened, so an unknown one does not even create the IPC
// handle.
TEST_F(Registrations, unregister_of_unknown_name_sends_nothing) {
    asset_bundle_unregister("never");
    EXPECT_TRUE(tp::sent_messages().empty());
    EXPECT_TRUE(tp::calls_of("kelipc_create").empty());
}

TEST_F(Registrations, server_dropping_registration_makes_it_pending_again) {
    reg("registered");
    tp::set_send_result(-1);
    reg("pending");
    tp::set_send_result(0);
    // Drops the arming made by the refused registration, so that the one counted below comes from
    // the server's message.
    tp::clear_calls();
    EXPECT_EQ(0, tp::deliver(unregistered_message("registered")));
    auto arm = tp::calls_of("ctimer_setup_internal");
    ASSERT_EQ(arm.size(), 1u);
    EXPECT_EQ(arm[0].args[4], 8u);
    EXPECT_EQ(0, tp::deliver(unregistered_message("pending")));
    EXPECT_EQ(1, asset_bundle_registered("registered"));
    EXPECT_EQ(1, asset_bundle_registered("pending"));
    EXPECT_THAT(resent_by_retry(), ElementsAre("pending", "registered"));
}

// A stray message must not create a registration or arm a timer with nothing to send.
TEST_F(Registrations, server_dropping_unknown_name_does_nothing) {
    reg("maps");
    tp::clear_calls();
    EXPECT_EQ(0, tp::deliver(unregistered_message("other")));
    EXPECT_TRUE(tp::calls_of("ctimer_setup_internal").empty());
    EXPECT_EQ(1, asset_bundle_registered("maps"));
}

// Registering again must end the unregistering state. Otherwise the late confirmation would delete
// the entry and silently lose the caller's new registration; instead it counts as a drop and makes
// the name pending.
TEST_F(Registrations, registering_while_unregistering_keeps_it_across_the_late_confirmation) {
    reg("maps", "1");
    asset_bundle_unregister("maps");
    reg("maps", "2");
    auto messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].type, REGISTER);
    EXPECT_EQ(messages[2].rest[0].text, "2");
    // The server's confirmation of the earlier unregistration arrives now.
    EXPECT_EQ(0, tp::deliver(unregistered_message("maps")));
    EXPECT_EQ(1, asset_bundle_registered("maps"));
    EXPECT_THAT(resent_by_retry(), ElementsAre("maps"));
    // The resent message carries the values of the second registration.
    EXPECT_EQ(sent().back().rest[0].text, "2");
}

TEST_F(Registrations, registered_answers_one_while_unregistering) {
    reg("maps");
    asset_bundle_unregister("maps");
    EXPECT_EQ(1, asset_bundle_registered("maps"));
    EXPECT_TRUE(resent_by_retry().empty());
}

TEST_F(Registrations, null_arguments_are_refused_without_effect) {
    tp::set_gethandle_result(-1);  // so that each call shows that it asks first
    EXPECT_EQ(-1, asset_bundle_register(nullptr, nullptr, "1", 1, 0, record_callback, &log));
    EXPECT_EQ(-1, asset_bundle_register("maps", nullptr, "1", 1, 0, nullptr, &log));
    EXPECT_EQ(0, asset_bundle_registered("maps"));
    asset_bundle_unregister(nullptr);
    EXPECT_EQ(0, asset_bundle_registered(nullptr));
    // Only the two refused registrations reach the platform; the other two calls turn back on null
    // before calling it.
    EXPECT_THAT(tp::call_names(), ElementsAre("debug_gethandle", "debug_gethandle"));
}

TEST_F(Registrations, unregister_and_registered_do_not_ask_for_debug_handle) {
    asset_bundle_registered("maps");
    asset_bundle_unregister("maps");
    EXPECT_TRUE(tp::calls_of("debug_gethandle").empty());
}

}  // namespace
}  // namespace library_test
