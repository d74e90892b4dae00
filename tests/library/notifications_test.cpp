// New content from the server, the application's answer, and activation
// reports, including callbacks that call back into the library.
#include <gmock/gmock.h>

#include "library_fixture.h"

namespace library_test {
namespace {

using testing::ElementsAre;

// Registers bundles, delivers new content as the server would and compares three results: what the
// callback was given, which activation reports went out and which version the record holds
// afterwards. The log is both the user context of the registrations made with reg() and the source
// of the callback's answer, so a test sets log.answer before it delivers. The version is not
// readable directly; registered_version() has the library register again and reads it from that
// message. This adds messages, so tests that compare message counts do so before calling it.
class Notifications : public LibraryTest {
protected:
    callback_log log;

    // A failed ASSERT in this helper leaves only the helper; the test is marked as failed but runs
    // on.
    void reg(const char *name, const char *version = "1") {
        ASSERT_EQ(0, asset_bundle_register(name, nullptr, version, 3, 0, record_callback, &log));
    }
    // The content version the registration now holds, as its next register
    // message (sent by the retry after the server drops it) shows.
    std::string registered_version(const char *name) {
        tp::deliver(unregistered_message(name));
        size_t before = tp::sent_messages().size();
        tp::fire_timer(8);
        auto all = sent();
        // One firing of the timer may resend several registrations, so the message is searched for
        // by name among those sent since the delivery. "<not sent>" keeps a missing message apart
        // from an empty version.
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].type == REGISTER && all[i].name == name) return all[i].rest[0].text;
        return "<not sent>";
    }
    // Keeps the sending order, so back() is the latest report. Reports whose sending was refused
    // are included, because the attempt is recorded too.
    static std::vector<sent_message> activation_reports() {
        std::vector<sent_message> reports;
        for (const auto &m : sent())
            if (m.type == ACTIVATION_COMPLETE) reports.push_back(m);
        return reports;
    }
};

TEST_F(Notifications, new_content_reaches_callback_with_every_field) {
    reg("maps");
    EXPECT_EQ(0, tp::deliver(new_content_message("maps", "/first/path", "/second", true, "2.0")));
    ASSERT_EQ(log.events.size(), 1u);
    const auto &e = log.events[0];
    EXPECT_EQ(e.name, "maps");
    EXPECT_EQ(e.first_path, "/first/path");
    EXPECT_EQ(e.second_path, "/second");
    EXPECT_TRUE(e.flag);
    EXPECT_EQ(e.content_version, "2.0");
    // The context must come back as the very pointer given at registration. The other fields all
    // differ from one another, so two swapped texts would show.
    EXPECT_EQ(e.user_context, &log);
}

TEST_F(Notifications, callback_answer_decides_report_and_recorded_version) {
    struct row {
        asset_bundle_activation answer;
        bool reported;
        const char *version_after;
    };
    // Answers 1 and 2 record the new version; 3 defers, so nothing is reported and "1" stays.
    // Other values, even 4 and 0xFFFFFFFF, are passed on unchanged in the report without recording
    // the version.
    const row rows[] = {
        {0, true, "1"}, {1, true, "2"}, {2, true, "2"}, {3, false, "1"}, {4, true, "1"},
        {0xFFFFFFFF, true, "1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        // A bundle of its own for each row, such as "bundle-3", so that a version recorded by an
        // earlier row cannot pass for this row's result.
        std::string name = "bundle-" + std::to_string(r.answer);
        reg(name.c_str(), "1");
        log.answer = r.answer;
        size_t reports_before = activation_reports().size();
        EXPECT_EQ(0, tp::deliver(new_content_message(name, "/a", "/b", false, "2")));
        auto reports = activation_reports();
        if (r.reported) {
            ASSERT_EQ(reports.size(), reports_before + 1);
            const auto &report = reports.back();
            EXPECT_EQ(report.name, name);
            ASSERT_EQ(report.rest.size(), 2u);
            EXPECT_EQ(report.rest[0].text, "2");
            // The answer travels as an ENUM, tag 0x00, not as a UINT32, whose tag is 0x07.
            EXPECT_EQ(report.rest[1].tag, 0x00);
            EXPECT_EQ(report.rest[1].number, r.answer);
        } else {
            EXPECT_EQ(reports.size(), reports_before);
        }
        EXPECT_EQ(registered_version(name.c_str()), r.version_after);
    }
}

TEST_F(Notifications, new_content_without_registration_is_answered_not_activated) {
    reg("maps");
    EXPECT_EQ(0, tp::deliver(new_content_message("other", "/a", "/b", true, "9")));
    EXPECT_TRUE(log.events.empty());
    auto reports = activation_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "other");
    EXPECT_EQ(reports[0].rest[0].text, "9");
    // The library answers 0 on its own, with the name and version from the message, as there is no
    // callback to ask.
    EXPECT_EQ(reports[0].rest[1].number, 0u);
}

// The unregister message was accepted, but the record stays until the server confirms it, so its
// callback can still be called.
TEST_F(Notifications, unregistering_registration_still_gets_new_content) {
    reg("maps");
    asset_bundle_unregister("maps");
    EXPECT_EQ(0, tp::deliver(new_content_message("maps", "/a", "/b", false, "2")));
    EXPECT_EQ(log.events.size(), 1u);
}

// The bytes are identical, sequence number included: the library does not filter out repeats, so
// callback and report both happen twice.
TEST_F(Notifications, same_message_twice_is_handled_twice) {
    reg("maps");
    auto message = new_content_message("maps", "/a", "/b", false, "2", 5);
    tp::deliver(message);
    tp::deliver(message);
    EXPECT_EQ(log.events.size(), 2u);
    EXPECT_EQ(activation_reports().size(), 2u);
}

TEST_F(Notifications, malformed_new_content_has_no_effect) {
    reg("maps");
    std::vector<uint8_t> good = new_content_message("maps", "/a", "/b", true, "2");
    // Offsets after the 18-byte head "maps": first_path at 18 (6 bytes),
    // second_path at 24 (6 bytes), flag at 30 (2 bytes), version at 32.
    ASSERT_EQ(good[30], 0x08);
    // Works on a copy, so that each row has a single defect and the rows do not affect one
    // another.
    auto changed = [&](size_t index, uint8_t value) {
        auto bytes = good;
        bytes[index] = value;
        return bytes;
    };
    std::vector<uint8_t> extra_byte = good;
    extra_byte.push_back(0x00);
    // Leaves out bytes 30 and 31, the flag's tag and value, so the version's STRING tag stands
    // where the flag is expected.
    std::vector<uint8_t> no_flag(good.begin(), good.begin() + 30);
    std::vector<uint8_t> rest = {good.begin() + 32, good.end()};
    no_flag.insert(no_flag.end(), rest.begin(), rest.end());
    // Drops the version's closing zero: its count still says 2 bytes, but only 1 is left.
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    // In the row with byte 26 changed, the count becomes 0x40, or 64 bytes from offset 27, while
    // the whole message has 37. Defects at the very end matter most: all earlier fields are
    // readable by then, yet the callback must not have run.
    const std::pair<const char *, std::vector<uint8_t>> rows[] = {
        {"a byte after the content version", extra_byte},
        {"no flag", no_flag},
        {"flag tag is a UINT32 tag", changed(30, 0x07)},
        {"first_path not a STRING", changed(18, 0x00)},
        {"second_path count past the end", changed(26, 0x40)},
        {"content version cut short", cut},
        {"nothing after the name", std::vector<uint8_t>(good.begin(), good.begin() + 18)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(-99, tp::deliver(row.second));
    }
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(activation_reports().empty());
}

TEST_F(Notifications, flag_byte_other_than_one_is_true) {
    reg("maps");
    auto message = new_content_message("maps", "/a", "/b", false, "2");
    // Byte 31 is the flag's value, after its tag at 30. The value 2 is taken as true and not
    // refused as malformed.
    message[31] = 0x02;
    EXPECT_EQ(0, tp::deliver(message));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_TRUE(log.events[0].flag);
}

TEST_F(Notifications, long_bundle_name_is_cut_to_511_characters_before_lookup) {
    std::string name511(511, 'n');
    reg(name511.c_str());
    // 511 + 89 gives 600 characters; cut to 511, the name equals the registered one and is found.
    // The callback and the report get the cut name too.
    std::string long_name = name511 + std::string(89, 'x');
    // A 600-character name leaves room for short fields only.
    EXPECT_EQ(0, tp::deliver(new_content_message(long_name, "/a", "/b", false, "2")));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].name, name511);
    EXPECT_EQ(activation_reports().at(0).name, name511);
}

TEST_F(Notifications, long_content_version_is_cut_to_511_and_long_paths_arrive_whole) {
    reg("m");
    std::string first(200, 'f'), second(200, 's');
    // The message just fits the 1024-byte limit: 15 bytes of head, 204 for each path, 2 for the
    // flag and 584 for the version make 1009.
    std::string version_long(580, 'v');
    EXPECT_EQ(0, tp::deliver(new_content_message("m", first, second, false, version_long)));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].first_path, first);
    EXPECT_EQ(log.events[0].second_path, second);
    EXPECT_EQ(log.events[0].content_version, std::string(511, 'v'));
}

TEST_F(Notifications, activation_complete_sends_even_without_registration) {
    asset_bundle_activation_complete("nobody", "4", 2);
    auto reports = activation_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].seq, 1u);
    EXPECT_EQ(reports[0].name, "nobody");
    EXPECT_EQ(reports[0].rest[1].number, 2u);
    EXPECT_TRUE(tp::calls_of("debug_gethandle").empty());
}

TEST_F(Notifications, activation_complete_without_link_records_version_and_arms_nothing) {
    tp::set_create_fails(true);
    reg("maps", "1");
    // Drops the calls made by the registration itself, so that the checks below see only what the
    // report did.
    tp::clear_calls();
    asset_bundle_activation_complete("maps", "5", 1);
    EXPECT_TRUE(tp::calls_of("ctimer_setup_internal").empty());
    EXPECT_TRUE(tp::sent_messages().empty());
    tp::set_create_fails(false);
    EXPECT_EQ(registered_version("maps"), "5");
}

// Unlike a refused registration, a refused report is not retried. The registration goes out before
// sending is made to fail, so a timer armed here could only be the report's.
TEST_F(Notifications, refused_activation_report_is_dropped_but_version_stands) {
    reg("maps", "1");
    tp::set_send_result(-1);
    asset_bundle_activation_complete("maps", "5", 2);
    EXPECT_EQ(tp::armed_timers().size(), 0u);
    tp::set_send_result(0);
    EXPECT_EQ(registered_version("maps"), "5");
}

TEST_F(Notifications, activation_complete_with_null_text_does_nothing) {
    reg("maps", "1");
    tp::clear_calls();
    asset_bundle_activation_complete(nullptr, "5", 1);
    asset_bundle_activation_complete("maps", nullptr, 1);
    // A null name or version ends the call before it reaches the platform, and the record keeps
    // its version.
    EXPECT_TRUE(tp::calls().empty());
    EXPECT_EQ(registered_version("maps"), "1");
}

// Callbacks that call back into the library.
struct reentrant {
    // Names the bundle that report_then_defer registers. Callbacks are plain functions and cannot
    // capture, so the test sets it before delivering.
    static inline std::string other;
    static asset_bundle_activation unregister_self(const char *name, const char *, const char *,
                                                   bool, const char *, void *) {
        asset_bundle_unregister(name);
        return 1;
    }
    static asset_bundle_activation register_self_again(const char *name, const char *,
                                                       const char *, bool, const char *,
                                                       void *) {
        asset_bundle_register(name, nullptr, "7", 3, 0, record_callback, nullptr);
        return 2;
    }
    // Sends its own report and then returns 3, so the library must not add a second one.
    static asset_bundle_activation report_then_defer(const char *name, const char *, const char *,
                                                     bool, const char *version, void *) {
        asset_bundle_activation_complete(name, version, 1);
        asset_bundle_register(other.c_str(), nullptr, "x", 1, 0, report_then_defer, nullptr);
        asset_bundle_unregister("victim");
        return 3;
    }
};

TEST_F(Notifications, callback_may_unregister_its_own_bundle) {
    asset_bundle_register("maps", nullptr, "1", 3, 0, reentrant::unregister_self, nullptr);
    tp::set_send_result(-1);  // the unregister is refused: the record goes at once
    EXPECT_EQ(0, tp::deliver(new_content_message("maps", "/a", "/b", false, "2")));
    // The record was removed while its callback ran, and answer 1, which normally records the
    // version, must not bring it back.
    EXPECT_EQ(0, asset_bundle_registered("maps"));
    // The answer still went out, for the name, with nothing to record it in.
    auto reports = activation_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().name, "maps");
    EXPECT_EQ(reports.back().rest[1].number, 1u);
}

TEST_F(Notifications, callback_may_register_its_own_bundle_again) {
    asset_bundle_register("maps", nullptr, "1", 3, 0, reentrant::register_self_again, nullptr);
    EXPECT_EQ(0, tp::deliver(new_content_message("maps", "/a", "/b", false, "2")));
    // The re-registration reset the record; the answer 2 then recorded "2".
    EXPECT_EQ(registered_version("maps"), "2");
}

TEST_F(Notifications, callback_may_report_register_others_and_unregister_others_then_defer) {
    reentrant::other = "newcomer";
    reg("victim");
    asset_bundle_register("maps", nullptr, "1", 3, 0, reentrant::report_then_defer, nullptr);
    size_t before = tp::sent_messages().size();
    EXPECT_EQ(0, tp::deliver(new_content_message("maps", "/a", "/b", false, "2")));
    std::vector<uint32_t> types;
    auto all = sent();
    for (size_t i = before; i < all.size(); ++i) types.push_back(all[i].type);
    // Exactly three messages, in the order of the callback's calls; a report for the deferring
    // answer would be a fourth.
    EXPECT_THAT(types, ElementsAre(ACTIVATION_COMPLETE, REGISTER, UNREGISTER));
    EXPECT_EQ(1, asset_bundle_registered("newcomer"));
    // Answer 3 records nothing, so "2" can only come from the callback's own call to
    // asset_bundle_activation_complete.
    EXPECT_EQ(registered_version("maps"), "2");
}

}  // namespace
}  // namespace library_test
