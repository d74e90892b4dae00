// The status endpoint's protocol and the board the staging worker writes:
// hostile requests are refused with a reason, every reply is one line of
// valid JSON whatever bytes a name holds, and progress only moves forward.
#include "status/status_protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "status/status_board.h"

namespace ab_server {
namespace {

using json = nlohmann::json;

// Passes the length explicitly, so an empty text or one with odd bytes reaches the parser exactly
// as written.
bool parse(const std::string &text, status_request *out, std::string *why) {
    return parse_status_request(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out,
                                why);
}

// Each refusal must give its own reason, not just fail, so a text refused by the wrong rule is
// caught too.
TEST(StatusProtocol, requests_are_read_strictly) {
    struct request_case {
        const char *what;
        std::string text;
        bool ok;
        const char *why;  // a part of the reason, for a refusal
    };
    const std::vector<request_case> cases = {
        {"every bundle", "{}", true, ""},
        {"white space", " \n{ \"follow\" : false }\t", true, ""},
        {"empty", "", false, "not JSON"},
        {"garbage", "\x01\xff{", false, "not JSON"},
        {"cut short", "{\"bundle\":\"demo\"", false, "not JSON"},
        {"an array", "[{}]", false, "not a JSON object"},
        {"a string", "\"demo\"", false, "not a JSON object"},
        {"a number name", "{\"bundle\":5}", false, "not a string"},
        {"a slash", "{\"bundle\":\"a/b\"}", false, "no bundle name"},
        {"dot dot", "{\"bundle\":\"..\"}", false, "no bundle name"},
        {"a control byte", "{\"bundle\":\"a\\u0001\"}", false, "no bundle name"},
        {"an empty name", "{\"bundle\":\"\"}", false, "no bundle name"},
        {"follow as text", "{\"follow\":\"yes\"}", false, "not true or false"},
        {"follow as number", "{\"follow\":1}", false, "not true or false"},
        {"another member", "{\"bundle\":\"demo\",\"limit\":3}", false, "unknown member"},
        {"invalid UTF-8", "{\"bundle\":\"\xc3\x28\"}", false, "not JSON"},
        {"deep nesting", std::string(500, '[') + std::string(500, ']'), false,
         "nested deeper"},
        {"a key twice", "{\"bundle\":\"maps\",\"bundle\":\"sky\"}", false,
         "duplicate key \"bundle\""},
        {"follow twice", "{\"follow\":false,\"follow\":true}", false, "duplicate key"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"bundle\":\"maps\"}", false, "byte-order mark"},
        {"past the bound", "{\"bundle\":\"" + std::string(1100, 'a') + "\"}", false,
         "at most 1024 bytes"},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.what);
        status_request request;
        std::string why;
        EXPECT_EQ(parse(c.text, &request, &why), c.ok) << why;
        if (!c.ok) {
            // Only a fragment is looked for, so the wording around it may change.
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// Ties the client's writer to the server's strict reader: what status_request_text writes must
// pass every rule above. The samples cover a request with no name, one with every member set, and
// a name whose quotes need escaping and whose é takes two bytes.
TEST(StatusProtocol, a_request_reads_back_as_the_client_wrote_it) {
    for (const status_request &sent :
         {status_request{false, "", false}, status_request{true, "maps", true},
          status_request{true, "caf\xc3\xa9 \"quoted\"", false}}) {
        SCOPED_TRACE(sent.bundle);
        status_request got;
        std::string why;
        ASSERT_TRUE(parse(status_request_text(sent), &got, &why)) << why;
        EXPECT_EQ(got.named, sent.named);
        EXPECT_EQ(got.bundle, sent.bundle);
        EXPECT_EQ(got.follow, sent.follow);
    }
}

TEST(StatusProtocol, a_reply_is_one_line_of_json_whatever_bytes_a_name_holds) {
    bundle_view view;
    // Holds a byte that is never valid in UTF-8 (0xff), two characters JSON must escape (the quote
    // and the backslash), and 0x7f, which JSON allows as it is.
    view.name = "bad\xff\"name\\\x7f";
    view.state = bundle_state::awaiting_answers;
    view.version = "2.0";
    view.active_version = "1.0\n";
    view.bytes_done = 5;
    view.bytes_total = 10;
    view.last_error = "line\nbreak";
    view.last_error_time = 1700000000;
    std::string text = status_bundle_reply(view);
    // Looks at the raw text: the line breaks in the version and the error must appear there as the
    // two characters \n, and parsing turns them back into real ones.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    json reply = json::parse(text);
    EXPECT_EQ(reply["type"], "bundle");
    // The invalid byte comes back as U+FFFD, the three bytes ef bf bd; the rest of the name is
    // unchanged.
    EXPECT_EQ(reply["bundle"], "bad\xef\xbf\xbd\"name\\\x7f");
    EXPECT_EQ(reply["state"], "awaiting_answers");
    EXPECT_EQ(reply["active_version"], "1.0\n");
    // The view's staged version was never set, and the reply shows that as null, not as an empty
    // string.
    EXPECT_TRUE(reply["staged_version"].is_null());
    EXPECT_EQ(reply["bytes_done"], 5);
    EXPECT_EQ(reply["last_error"], "line\nbreak");
    EXPECT_EQ(reply["last_error_time"], 1700000000);
    for (const std::string &other :
         {status_removed_reply("a\xfe"), status_error_reply("denied", "x\xc0"), status_end_reply()})
        EXPECT_NO_THROW(json::parse(other)) << other;
}

// A part that starts again counts its bytes twice; the progress shown still
// never passes the total nor goes back, and a phase shorter than the loop's
// turn is still reported.
TEST(StatusBoard, progress_only_grows_up_to_the_total_and_short_phases_are_kept) {
    // The board is shared by the whole process, so records left by another test would otherwise
    // show up here.
    status_board_clear();
    status_board_check_begins("demo");
    std::vector<uint64_t> seen;
    {
        // The status_work calls below name no bundle; what they report goes to the bundles of the
        // open scope.
        status_work_scope scope({"demo"});
        status_work_download_begins(2, 1000);
        // The pieces add up to 1,400 of 1,000 bytes: the sums 400, 700, 1,100 and 1,400 are shown
        // as 400, 700, 1,000 and 1,000.
        for (uint64_t piece : {400, 300, 400, 300}) {  // 300 of them came twice
            status_work_arrived(piece);
            // Taking with false returns only records written since the last take. The fourth piece
            // leaves the shown number as it was but still counts as a write, or at() would throw.
            seen.push_back(status_board_take(false).at("demo").bytes_done);
        }
        status_work_object_done(0);
        status_work_verifying(false);
        status_work_copied(1000);  // the download's progress stays
    }
    status_board_check_ends("demo");
    bundle_work work = status_board_take(false).at("demo");
    EXPECT_EQ(seen, (std::vector<uint64_t>{400, 700, 1000, 1000}));
    EXPECT_EQ(work.bytes_done, 1000u);
    EXPECT_EQ(work.objects_done, 1u);
    EXPECT_EQ(work.phase, work_phase::none);
    // Phases entered are handed over once: those of the download went out with the takes in the
    // loop, so only the two entered since then remain.
    EXPECT_EQ(work.entered, (std::vector<work_phase>{work_phase::verifying, work_phase::none}));
    // Taken once per change: a record not written since is not taken again.
    EXPECT_TRUE(status_board_take(false).empty());
    EXPECT_FALSE(status_board_take_one("demo", &work));
    EXPECT_EQ(status_board_take(true).count("demo"), 1u);
    // An idle bundle nobody registers any more is forgotten; one being
    // checked is not.
    status_board_check_begins("sky");
    status_board_forget("sky");
    status_board_forget("demo");
    // Must ask for all records: "demo" was already taken, so a take of changes alone would lack it
    // even if it had not been forgotten.
    std::map<std::string, bundle_work> all = status_board_take(true);
    EXPECT_EQ(all.count("demo"), 0u);
    EXPECT_EQ(all.count("sky"), 1u);
}

TEST(StatusBoard, the_warnings_logged_in_a_scope_are_the_last_error_of_its_bundles) {
    status_board_clear();
    log_set_level(LOG_ERROR);  // the lines themselves are not needed here
    {
        status_work_scope scope({"one", "two"});
        log_msg(LOG_INFO, "not an error");
        // This level lies below the threshold set above, so the board gets the message whether or
        // not the line is printed, and gets it formatted, with the 503 filled in.
        log_msg(LOG_WARNING, "the origin answered %d", 503);
    }
    log_msg(LOG_ERROR, "outside every scope");
    auto board = status_board_take(false);
    // One record for each bundle of the scope. The error logged after the scope closed neither
    // added a record nor replaced the message in these two.
    ASSERT_EQ(board.size(), 2u);
    for (const auto &[name, work] : board) {
        SCOPED_TRACE(name);
        EXPECT_EQ(work.last_error, "the origin answered 503");
        // Only a lower bound is possible for a wall-clock time; a clock counted from boot would
        // fall far below it.
        EXPECT_GT(work.last_error_time, 1600000000);
    }
}

}  // namespace
}  // namespace ab_server
