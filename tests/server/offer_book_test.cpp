// The offer book's decisions, on a book of the test's own: who is offered
// a version, who is not told twice, what a decline holds back and what
// ends it, when a version's record is settled (and whether its copy may
// go), and what forgetting a process comes to.
#include "core/offers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ab_server {
namespace {

const process_key first{101, 1};
const process_key second{102, 1};

registration registration_of(const process_key &proc, const std::string &version,
                             uint32_t type_version = 1) {
    registration reg;
    reg.proc = proc;
    reg.bundle_name = "maps";
    reg.content_version = version;
    reg.type_version = type_version;
    return reg;
}

TEST(OfferBook, a_registration_is_offered_a_newer_version_it_did_not_decline) {
    struct offer_case {
        const char *what;
        std::string has;
        std::vector<std::string> declined;  // under the registration's values
        std::string version;
        bool offered;
    };
    const std::vector<offer_case> cases = {
        {"none yet", "", {}, "1.0", true},
        {"an older one", "1.0", {}, "2.0", true},
        {"the same", "2.0", {}, "2.0", false},
        {"a newer one", "3.0", {}, "2.0", false},
        {"in version order, not text order", "2.9", {}, "2.10", true},
        {"declined", "1.0", {"2.0"}, "2.0", false},
        {"another one declined", "1.0", {"2.0"}, "3.0", true},
    };
    for (const offer_case &c : cases) {
        SCOPED_TRACE(c.what);
        offer_book book;
        registration reg = registration_of(first, c.has);
        for (const std::string &v : c.declined) book.remember_decline(reg, v);
        EXPECT_EQ(book.wants(reg, c.version), c.offered);
        interest wants = book.interest_of(reg);
        EXPECT_EQ(wants.content_version, c.has);
        EXPECT_EQ(is_offered(c.version, wants.content_version, &wants.declined), c.offered);
    }
}

TEST(OfferBook, a_decline_holds_until_the_registration_changes_its_values) {
    struct change_case {
        const char *what;
        registration again;
        bool offered;
    };
    const std::vector<change_case> cases = {
        {"registered again alike", registration_of(first, "1.0"), false},
        {"another content version", registration_of(first, "1.5"), true},
        {"another type version", registration_of(first, "1.0", 2), true},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        offer_book book;
        book.remember_decline(registration_of(first, "1.0"), "2.0");
        book.registration_changes(c.again);
        // Declined again under the old values, the old record would stand.
        EXPECT_EQ(book.wants(registration_of(first, "1.0"), "2.0"), c.offered);
    }
}

TEST(OfferBook, a_process_is_told_once_per_connection_until_it_answers) {
    const offer_key key{"maps", "2.0"};
    offer_book book;
    EXPECT_FALSE(book.told_on(key, first, 7));
    book.tell(key, first, 7, 1);
    EXPECT_TRUE(book.told_on(key, first, 7));
    EXPECT_FALSE(book.told_on(key, first, 8)) << "a new connection is told again";
    EXPECT_EQ(book.answers_awaited("maps"), 1u);
    EXPECT_TRUE(book.holds(first));
    EXPECT_FALSE(book.holds(second));

    // A send that failed leaves the book as before it.
    notified_process before = *book.notification(key, first);
    book.tell(key, first, 8, 1);
    book.untell(key, first, &before);
    EXPECT_TRUE(book.told_on(key, first, 7));
    book.untell(key, first, nullptr);
    EXPECT_FALSE(book.has_record(key)) << "a record left empty goes";

    book.tell(key, first, 7, 1);
    book.answer(key, first, 0);
    EXPECT_FALSE(book.told_on(key, first, 7)) << "an answer ends it";
    EXPECT_EQ(book.answers_awaited("maps"), 0u);
}

TEST(OfferBook, a_record_settles_once_everyone_told_answered) {
    struct settle_case {
        const char *what;
        std::vector<std::pair<process_key, int>> answers;  // -1: not answered
        offer_state state;
    };
    const std::vector<settle_case> cases = {
        {"one activated", {{first, 1}}, offer_state::activated},
        {"one activated with a restart", {{first, 2}}, offer_state::activated},
        {"one declined", {{first, 0}}, offer_state::declined},
        {"one declined, one still to answer", {{first, 0}, {second, -1}}, offer_state::open},
        {"one declined, one activated", {{first, 0}, {second, 1}}, offer_state::activated},
        {"both declined", {{first, 0}, {second, 0}}, offer_state::declined},
        {"nobody was told", {}, offer_state::open},
    };
    const offer_key key{"maps", "2.0"};
    for (const settle_case &c : cases) {
        SCOPED_TRACE(c.what);
        offer_book book;
        for (const auto &[proc, answer] : c.answers) {
            book.tell(key, proc, 1, 1);
            if (answer >= 0) book.answer(key, proc, static_cast<uint32_t>(answer));
        }
        EXPECT_EQ(book.settle(key), c.state);
        EXPECT_EQ(book.has_record(key), c.state == offer_state::open && !c.answers.empty());
    }
}

TEST(OfferBook, a_forgotten_process_counts_as_having_declined) {
    const offer_key maps{"maps", "2.0"};
    const offer_key sky{"sky", "7"};
    struct forget_case {
        const char *what;
        const std::string *bundle;  // null: all of them
        std::vector<offer_key> touched;
        offer_state maps_state;  // settled after the forgetting
    };
    const std::string only_sky = "sky";
    const std::vector<forget_case> cases = {
        {"every bundle", nullptr, {maps, sky}, offer_state::declined},
        {"one bundle", &only_sky, {sky}, offer_state::open},
    };
    for (const forget_case &c : cases) {
        SCOPED_TRACE(c.what);
        offer_book book;
        book.tell(maps, first, 1, 1);
        book.tell(sky, first, 1, 1);
        book.remember_decline(registration_of(first, "1.0"), "1.5");
        EXPECT_EQ(book.forget(first, c.bundle), c.touched);
        EXPECT_EQ(book.settle(maps), c.maps_state);
        // Its declines go with it, for the bundles forgotten.
        EXPECT_EQ(book.wants(registration_of(first, "1.0"), "1.5"), c.bundle == nullptr);
    }
    // Forgetting one process leaves the others' answers to come.
    offer_book book;
    book.tell(maps, first, 1, 1);
    book.tell(maps, second, 2, 1);
    book.forget(first, nullptr);
    EXPECT_EQ(book.settle(maps), offer_state::open);
    book.answer(maps, second, 1);
    EXPECT_EQ(book.settle(maps), offer_state::activated);
}

}  // namespace
}  // namespace ab_server
