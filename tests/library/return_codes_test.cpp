// The named results of asset_bundle_errors.h against what each call really
// returns, their texts, and asset_bundle_free on what the queries hand out.
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "asset_bundle/asset_bundle_errors.h"
#include "failing_operator_new.h"
#include "library_fixture.h"
#include "private_var.h"

namespace library_test {
namespace {

// Each row of the table below brings about one result of one public call, and the tests then
// compare it with the code named in the header and with that code's text. The rows are lambdas
// without captures, because they are stored as plain function pointers, so the log they pass as
// context has to live outside the fixture.
callback_log log_;

// The type version matches the 3 that ask passes, and the version queries answer with the
// manifest's 1.4. Rows that want no content simply leave this call out.
void lay_out_maps() {
    test_support::write_file("/var/asset_bundle/maps/asset_bundle.mf",
                             "content_version: 1.4\ntype_version: 3\n");
    test_support::write_file("/var/asset_bundle/maps/active/tiles", "");
}

// A query for type version 3, its answer released at once.
int ask(int (*query)(const char *, uint32_t, char **), const char *name, bool with_result = true) {
    // Starting from null lets the release below run whatever the outcome: when the query fails, or
    // gets no place for its result, there is nothing to free and null is ignored.
    char *result = nullptr;
    int status = query(name, 3, with_result ? &result : nullptr);
    asset_bundle_free(result);
    return status;
}
int query_dir(const char *name) { return ask(asset_bundle_get_active_content_dir, name); }
int query_version(const char *name) { return ask(asset_bundle_get_active_content_version, name); }

// The expected value is a plain int because one row expects a negated errno value, which has no
// name of its own.
struct situation {
    const char *what;
    asset_bundle_call call;
    int expected;
    int (*make)();
};

// The rows are run by the parameterized test and only read by the test of the texts. They count on
// starting without leftovers: not_registered asks for the same "maps" that earlier rows register,
// and dir_none for the content that dir_found lays out. A new result of a call needs a row here,
// or neither test covers it.
const situation situations[] = {
    {"register", ASSET_BUNDLE_CALL_REGISTER, ASSET_BUNDLE_REGISTER_OK,
     [] { return asset_bundle_register("maps", nullptr, "1", 3, 0, record_callback, &log_); }},
    {"register_null_name", ASSET_BUNDLE_CALL_REGISTER, ASSET_BUNDLE_REGISTER_BAD_ARGUMENT,
     [] { return asset_bundle_register(nullptr, nullptr, "1", 3, 0, record_callback, &log_); }},
    {"register_null_callback", ASSET_BUNDLE_CALL_REGISTER, ASSET_BUNDLE_REGISTER_BAD_ARGUMENT,
     [] { return asset_bundle_register("maps", nullptr, "1", 3, 0, nullptr, &log_); }},
    {"register_out_of_memory", ASSET_BUNDLE_CALL_REGISTER, ASSET_BUNDLE_REGISTER_NO_MEMORY,
     [] {
         // Allocation fails only around this one call. It must work again before the lambda
         // returns, since the test framework allocates too.
         failing_new::fail_after(0);
         int r = asset_bundle_register("a name beyond the small-string buffer of std::string",
                                       nullptr, "1", 3, 0, record_callback, &log_);
         failing_new::stop_failing();
         return r;
     }},
    {"registered", ASSET_BUNDLE_CALL_REGISTERED, ASSET_BUNDLE_IS_REGISTERED,
     [] {
         // The result of registering is not looked at here; only the answer of the query counts
         // for this row.
         asset_bundle_register("maps", nullptr, "1", 3, 0, record_callback, &log_);
         return asset_bundle_registered("maps");
     }},
    {"not_registered", ASSET_BUNDLE_CALL_REGISTERED, ASSET_BUNDLE_NOT_REGISTERED,
     [] { return asset_bundle_registered("maps"); }},
    // The timer calls answer as the Linux platform's do: 1 for an armed
    // timer, 0 for a cancelled one.
    {"check_sent", ASSET_BUNDLE_CALL_CHECK_AND_DOWNLOAD, ASSET_BUNDLE_CHECK_SENT,
     [] {
         tp::set_timer_setup_result(1);
         return asset_bundle_check_and_download();
     }},
    {"check_retry_pending", ASSET_BUNDLE_CALL_CHECK_AND_DOWNLOAD,
     ASSET_BUNDLE_CHECK_RETRY_PENDING,
     [] {
         // The refused send makes the library arm its retry timer. The platform's 1 means armed,
         // and must come out as the named code.
         tp::set_send_result(-EAGAIN);
         tp::set_timer_setup_result(1);
         return asset_bundle_check_and_download();
     }},
    {"check_retry_not_armed", ASSET_BUNDLE_CALL_CHECK_AND_DOWNLOAD, -EMFILE,
     [] {
         // With the send refused and the timer not armed, nothing will try again, so the caller
         // gets the platform's error unchanged.
         tp::set_send_result(-EAGAIN);
         tp::set_timer_setup_result(-EMFILE);
         return asset_bundle_check_and_download();
     }},
    {"dir_found", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, ASSET_BUNDLE_QUERY_FOUND,
     [] {
         lay_out_maps();
         return query_dir("maps");
     }},
    {"dir_none", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, ASSET_BUNDLE_QUERY_NONE,
     [] { return query_dir("maps"); }},
    {"dir_null_name", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, ASSET_BUNDLE_QUERY_BAD_ARGUMENT,
     [] { return query_dir(nullptr); }},
    {"dir_null_result", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, ASSET_BUNDLE_QUERY_BAD_ARGUMENT,
     [] {
         // With the content in place, the missing result pointer is the only reason left for the
         // query to refuse.
         lay_out_maps();
         return ask(asset_bundle_get_active_content_dir, "maps", false);
     }},
    {"dir_out_of_memory", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, ASSET_BUNDLE_QUERY_NO_MEMORY,
     [] {
         lay_out_maps();
         // Set after the content is laid out, so that the query finds its answer and fails only
         // while copying it for the caller.
         tp::fail_dstrdup_at(1);
         return query_dir("maps");
     }},
    {"version_found", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION, ASSET_BUNDLE_QUERY_FOUND,
     [] {
         lay_out_maps();
         return query_version("maps");
     }},
    {"version_none", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION, ASSET_BUNDLE_QUERY_NONE,
     [] { return query_version("maps"); }},
    {"version_empty_name", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION,
     ASSET_BUNDLE_QUERY_BAD_ARGUMENT, [] { return query_version(""); }},
    {"version_out_of_memory", ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION,
     ASSET_BUNDLE_QUERY_NO_MEMORY,
     [] {
         lay_out_maps();
         tp::fail_dstrdup_at(1);
         return query_version("maps");
     }},
};

class ReturnCodes : public LibraryTest, public testing::WithParamInterface<situation> {};

// The text is looked up with the expected code, so a wrong return value and a missing text show up
// as separate failures.
TEST_P(ReturnCodes, the_named_code_is_what_the_call_returns_and_it_has_a_text) {
    const situation &s = GetParam();
    EXPECT_EQ(s.expected, s.make());
    EXPECT_STRNE("unknown result", asset_bundle_strerror(s.call, s.expected));
}

INSTANTIATE_TEST_SUITE_P(Calls, ReturnCodes, testing::ValuesIn(situations),
                         [](const testing::TestParamInfo<situation> &info) {
                             // The framework requires these names to be unique and made of
                             // letters, digits and underscores, which binds the labels in the
                             // table.
                             return std::string(info.param.what);
                         });

// The same number can mean different things for different calls: 0 is success for registering but
// "not registered" for the query. Texts are therefore compared within one call only.
TEST(ReturnCodeTexts, each_code_of_a_call_has_its_own_text_and_others_are_unknown) {
    for (asset_bundle_call call :
         {ASSET_BUNDLE_CALL_REGISTER, ASSET_BUNDLE_CALL_REGISTERED,
          ASSET_BUNDLE_CALL_CHECK_AND_DOWNLOAD, ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR,
          ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION}) {
        SCOPED_TRACE(call);
        std::set<int> codes;
        std::set<std::string> texts;
        for (const situation &s : situations) {
            if (s.call != call) continue;
            codes.insert(s.expected);
            texts.insert(asset_bundle_strerror(call, s.expected));
        }
        EXPECT_FALSE(codes.empty());
        // Sets absorb repeated codes: registering has four rows but three codes, as both null
        // arguments give the same one, so three texts are expected.
        EXPECT_EQ(codes.size(), texts.size()) << "two codes share a text";
        // No row expects 42, for any of the calls.
        EXPECT_STREQ("unknown result", asset_bundle_strerror(call, 42));
    }
}

class AssetBundleFree : public LibraryTest {};

TEST_F(AssetBundleFree, releases_an_answer_with_the_callers_place_and_ignores_null) {
    lay_out_maps();
    char *dir = nullptr;
    ASSERT_EQ(0, asset_bundle_get_active_content_dir("maps", 3, &dir));
    // Leaves only the release below in the record, apart from anything the query itself freed.
    tp::clear_calls();
    // The call has to stay on the very next line, or the line number compared below is wrong.
    int line = __LINE__ + 1;
    asset_bundle_free(dir);
    auto frees = tp::calls_of("slab_cbcontext_free");
    ASSERT_EQ(1u, frees.size());
    EXPECT_EQ(__FILE__, frees[0].text);
    EXPECT_EQ(uintptr_t(line), frees[0].args[1]);
    EXPECT_TRUE(tp::live_allocations().empty());

    asset_bundle_free(nullptr);
    EXPECT_EQ(1u, tp::calls_of("slab_cbcontext_free").size()) << "null reached the allocator";
}

TEST_F(AssetBundleFree, serves_as_a_deleter) {
    lay_out_maps();
    char *version = nullptr;
    ASSERT_EQ(0, asset_bundle_get_active_content_version("maps", 3, &version));
    {
        // Naming the function without calling it needs a real function that takes one void
        // pointer. The inner block ends the owner's life before the check for live allocations.
        std::unique_ptr<char, void (*)(void *)> owned(version, asset_bundle_free);
        EXPECT_STREQ("1.4", owned.get());
    }
    EXPECT_TRUE(tp::live_allocations().empty());
}

}  // namespace
}  // namespace library_test
