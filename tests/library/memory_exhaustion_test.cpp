// Running out of memory: the test program replaces the global operator new
// so that, once armed, every allocation fails. No exception may leave the
// library, and a failed registration leaves the table as it was.
#include <new>

#include "failing_operator_new.h"
#include "library_fixture.h"

namespace library_test {
namespace {

// Long enough that no copy fits in a string's own small buffer.
const std::string long_name = "a bundle name well beyond the small-string buffer";
const std::string long_version = "a content version well beyond the small-string buffer";

// Arms the allocator around a library call and disarms it before the results are checked, because
// expectations, traces and message helpers allocate too. What a record holds is read back from the
// register message its retry sends, which shows whether a failed copy changed it.
class MemoryExhaustion : public LibraryTest {
protected:
    callback_log log;
    void TearDown() override {
        // Disarmed first: if an exception left a test between arming and disarming, the base
        // class's cleanup and the next test would otherwise run with an allocator that refuses.
        failing_new::stop_failing();
        LibraryTest::TearDown();
    }
    static void fail_after(long allowed) { failing_new::fail_after(allowed); }
    static void stop_failing() { failing_new::stop_failing(); }
    // The register message the retry sends for `name` after the server
    // dropped the registration: shows what the record holds.
    static sent_message resent(const std::string &name) {
        tp::deliver(unregistered_message(name));
        // Counted after the delivery, so that only a message sent by the timer passes for the
        // resent one. If there is none, the returned message has no fields, and the caller's size
        // check or at(0) fails.
        size_t before = tp::sent_messages().size();
        tp::fire_timer(8);
        auto all = sent();
        return all.size() > before ? all.back() : sent_message{};
    }
};

TEST_F(MemoryExhaustion, failed_registration_changes_nothing_at_any_allocation) {
    ASSERT_EQ(0, asset_bundle_register("kept", nullptr, long_version.c_str(), 1, 11,
                                       record_callback, &log));
    int result = -2;
    long allowed = 0;
    // Lets one more allocation through in each round. If a registration made three, the rounds
    // with 0, 1 and 2 allowed would give -2 and the round with 3 would succeed; the break skips
    // the increment, so `allowed` would end as 3. The bound of 100 ends the loop if no round
    // succeeds.
    for (; allowed < 100 && result != 0; ++allowed) {
        size_t sent_before = tp::sent_messages().size();
        fail_after(allowed);
        result = asset_bundle_register(long_name.c_str(), nullptr, long_version.c_str(), 2, 0,
                                       record_callback, &log);
        stop_failing();
        if (result == 0) break;
        SCOPED_TRACE(allowed);
        EXPECT_EQ(result, -2);
        EXPECT_EQ(0, asset_bundle_registered(long_name.c_str()));
        // A registration that could not be stored must not be announced to the server either.
        EXPECT_EQ(tp::sent_messages().size(), sent_before);
    }
    EXPECT_EQ(result, 0);
    EXPECT_GT(allowed, 0);  // at least one allocation was made, and refused
    EXPECT_EQ(1, asset_bundle_registered(long_name.c_str()));
    // The failed rounds must also leave the neighbouring record alone. The long name's register
    // message was accepted, so the retry has just this record to send.
    sent_message kept = resent("kept");
    ASSERT_EQ(kept.rest.size(), 3u);
    EXPECT_EQ(kept.rest[0].text, long_version);
    EXPECT_EQ(kept.rest[2].number, 11u);
}

// The name is already in the table, so the refused allocation is met while replacing the values.
// None may be replaced before the failure: version, both numbers and user context must stay those
// of the first call.
TEST_F(MemoryExhaustion, failed_re_registration_keeps_the_previous_values) {
    ASSERT_EQ(0, asset_bundle_register(long_name.c_str(), nullptr, "1", 1, 11, record_callback,
                                       &log));
    callback_log other;
    fail_after(0);
    int result = asset_bundle_register(long_name.c_str(), nullptr, long_version.c_str(), 2, 22,
                                       record_callback, &other);
    stop_failing();
    EXPECT_EQ(result, -2);
    sent_message m = resent(long_name);
    ASSERT_EQ(m.rest.size(), 3u);
    EXPECT_EQ(m.rest[0].text, "1");
    EXPECT_EQ(m.rest[1].number, 1u);
    EXPECT_EQ(m.rest[2].number, 11u);
    // The register message does not carry the user context, so new content is delivered to show
    // which log the record still points to.
    tp::deliver(new_content_message(long_name, "/a", "/b", false, "2"));
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_TRUE(other.events.empty());
}

// Name and version are short enough for a string's own buffer, so the refused memory is that of
// the record and not of its texts.
TEST_F(MemoryExhaustion, record_allocation_failure_gives_minus_2) {
    fail_after(0);
    int result = asset_bundle_register("m", nullptr, "1", 1, 0, record_callback, &log);
    stop_failing();
    EXPECT_EQ(result, -2);
    EXPECT_EQ(0, asset_bundle_registered("m"));
    EXPECT_TRUE(tp::sent_messages().empty());
}

// The report is built straight from the caller's texts, so it needs no
// memory: only the copy of the new version can fail, and then the
// registration keeps its version.
TEST_F(MemoryExhaustion, activation_report_goes_out_without_memory_and_keeps_the_version) {
    // The rows share one registration, so their order counts: the first must leave "1" standing,
    // and the second then replaces it with "2", which fits in the string's own buffer.
    const struct {
        const char *what;
        std::string version;
        std::string kept;
    } rows[] = {
        {"version copy fails", long_version, "1"},
        {"version copy needs no memory", "2", "2"},
    };
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1", 1, 0, record_callback, &log));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = tp::sent_messages().size();
        fail_after(0);
        asset_bundle_activation_complete("maps", r.version.c_str(), 1);
        stop_failing();
        ASSERT_EQ(tp::sent_messages().size(), before + 1);
        sent_message report = sent().back();
        EXPECT_EQ(report.type, ACTIVATION_COMPLETE);
        EXPECT_EQ(report.rest.at(0).text, r.version);
        // Comes last because it makes the library send a register message, which would otherwise
        // be the one that sent().back() returns as the report.
        EXPECT_EQ(resent("maps").rest.at(0).text, r.kept);
    }
}

TEST_F(MemoryExhaustion, unregister_and_retry_need_no_memory) {
    ASSERT_EQ(0, asset_bundle_register(long_name.c_str(), nullptr, long_version.c_str(), 1, 0,
                                       record_callback, &log));
    // A refused send does not fail the registration: the call still gives 0 and leaves the message
    // to the retry timer.
    tp::set_send_result(-1);
    ASSERT_EQ(0, asset_bundle_register("pending", nullptr, long_version.c_str(), 1, 0,
                                       record_callback, &log));
    tp::set_send_result(0);
    fail_after(0);
    bool fired = tp::fire_timer(8);
    asset_bundle_unregister(long_name.c_str());
    stop_failing();
    EXPECT_TRUE(fired);
    auto messages = sent();
    // Message 0 registered the long name, 1 was the refused attempt for "pending", which is
    // recorded as well, 2 is its retry and 3 the unregister.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].name, "pending");
    EXPECT_EQ(messages[2].type, REGISTER);
    EXPECT_EQ(messages[3].type, UNREGISTER);
    EXPECT_EQ(1, asset_bundle_registered(long_name.c_str()));  // waiting for the server
}

// Throws without the allocator being armed, so the exception comes from the callback and not from
// an allocation in the library.
asset_bundle_activation throwing_callback(const char *, const char *, const char *, bool,
                                          const char *, void *) {
    throw std::bad_alloc();
}

TEST_F(MemoryExhaustion, exception_from_callback_never_reaches_the_ipc_layer) {
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1", 1, 0, throwing_callback, nullptr));
    size_t before = tp::sent_messages().size();
    // The exception becomes the result -1. There is no answer to report, so nothing is sent.
    EXPECT_EQ(-1, tp::deliver(new_content_message("maps", "/a", "/b", false, "2")));
    EXPECT_EQ(tp::sent_messages().size(), before);
}

// A plain counter, because adding an event to a callback_log would allocate. It runs on for the
// whole process, so another test using this callback must compare with a value taken beforehand.
int activations_answered = 0;
asset_bundle_activation activate_without_allocating(const char *, const char *, const char *,
                                                    bool, const char *, void *) {
    ++activations_answered;
    return 1;
}

TEST_F(MemoryExhaustion, new_content_under_exhaustion_reaches_callback_and_keeps_version) {
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1", 1, 0, activate_without_allocating,
                                       nullptr));
    // Built before arming, since the message bytes need memory themselves.
    auto message = new_content_message("maps", "/a", "/b", false, long_version);
    size_t before = tp::sent_messages().size();
    fail_after(0);
    int64_t result = tp::deliver(message);
    stop_failing();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(activations_answered, 1);
    // The new version could not be copied; the report needs no memory.
    ASSERT_EQ(tp::sent_messages().size(), before + 1);
    EXPECT_EQ(sent().back().rest.at(0).text, long_version);
    EXPECT_EQ(resent("maps").rest.at(0).text, "1");
}

// Here the callback runs out of memory, not the library: the delivery gives -1, whereas a failed
// copy of the new version still gives 0. A push_back that throws leaves the vector as it was,
// hence the empty log.
TEST_F(MemoryExhaustion, callback_running_out_of_memory_gives_minus_1) {
    ASSERT_EQ(0, asset_bundle_register("maps", nullptr, "1", 1, 0, record_callback, &log));
    auto message = new_content_message("maps", "/a", "/b", false, "2");
    fail_after(0);
    int64_t result = tp::deliver(message);  // record_callback's push_back fails
    stop_failing();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log.events.empty());
}

}  // namespace
}  // namespace library_test
