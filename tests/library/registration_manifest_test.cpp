// The content version a registration reports when the application names
// only a path: read from the bundle's manifest in the area the path lies in.
#include <filesystem>

#include "library_fixture.h"
#include "private_var.h"

namespace library_test {
namespace {

// Registers bundles with and without a content version and reads the version reported from the
// register message. A given version is used as it is; otherwise the path selects one of two areas,
// and the manifest stored there under the bundle's name supplies the version if its type version
// matches. The two manifests for "foo" hold different versions, so the result shows which was
// read. They are written in SetUp because registering reads them.
const std::string internal_dir = "/var/VodeviviVevazoda/VELKO/asset_bundle/foo";
const std::string var_dir = "/var/asset_bundle/foo";

asset_bundle_activation ignore(const char *, const char *, const char *, bool, const char *,
                               void *) {
    return 0;
}

class RegistrationManifest : public LibraryTest {
protected:
    void SetUp() override {
        test_support::write_file(internal_dir + "/asset_bundle.mf",
                                 "content_version: internal-5\ntype_version: 3\n");
        // The two keys stand in the opposite order to the manifest above, so the result must not
        // depend on which comes first.
        test_support::write_file(var_dir + "/asset_bundle.mf",
                                 "type_version: 3\ncontent_version: var-4\n");
        test_support::write_file("/var/asset_bundle/zero/asset_bundle.mf",
                                 "content_version: 0\ntype_version: 3\n");
    }
    static std::string reported(const char *name, const char *asset_path,
                                const char *content_version, uint32_t type_version) {
        // Leaves only this call's message to be counted, although many rows register "foo" again.
        // An empty string is a valid result, so a missing message is returned as "<not sent>".
        tp::clear_calls();
        EXPECT_EQ(0, asset_bundle_register(name, asset_path, content_version, type_version, 0,
                                           ignore, nullptr));
        auto messages = sent();
        if (messages.size() != 1 || messages[0].rest.empty()) return "<not sent>";
        return messages[0].rest[0].text;
    }
};

TEST_F(RegistrationManifest, content_version_reported_for_each_argument_pair) {
    struct row {
        const char *what;
        const char *name;
        const char *asset_path;
        const char *content_version;
        uint32_t type_version;
        const char *expected;
    };
    // The path only selects the area: "/var/asset_bundle/foo/versions/4" leads to the manifest in
    // "/var/asset_bundle/foo", not to one below versions/4. A type version of 4 against the
    // manifest's 3 gives no version. "0" means none only when it comes from a manifest; given by
    // the caller, it is sent.
    const row rows[] = {
        {"path in internal storage", "foo",
         "/var/VodeviviVevazoda/VELKO/asset_bundle/foo/active", nullptr, 3, "internal-5"},
        {"path in the /var area", "foo", "/var/asset_bundle/foo/versions/4", nullptr, 3, "var-4"},
        {"path equal to the asset directory", "foo", "/var/asset_bundle/foo", nullptr, 3,
         "var-4"},
        {"manifest of another type version", "foo", "/var/asset_bundle/foo", nullptr, 4, ""},
        {"path outside both asset directories", "foo", "/opt/foo", nullptr, 3, ""},
        {"path of the storage base only", "foo", "/var/asset_bundle", nullptr, 3, ""},
        {"no path", "foo", nullptr, nullptr, 3, ""},
        {"empty path", "foo", "", nullptr, 3, ""},
        {"empty content version lets the manifest decide", "foo", "/var/asset_bundle/foo", "", 3,
         "var-4"},
        {"given content version wins", "foo", "/var/asset_bundle/foo", "mine", 3, "mine"},
        {"given 0 is sent as 0", "foo", nullptr, "0", 3, "0"},
        {"manifest 0 is sent as none", "zero", "/var/asset_bundle/zero", nullptr, 3, ""},
        {"no manifest in that area", "bar", "/var/asset_bundle/bar", nullptr, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(reported(r.name, r.asset_path, r.content_version, r.type_version), r.expected);
    }
}

TEST_F(RegistrationManifest, prefix_test_is_plain_text_so_foobar_counts_for_foo) {
    test_support::write_file("/var/asset_bundle/foobar/asset_bundle.mf",
                             "content_version: other\ntype_version: 3\n");
    // "/var/asset_bundle/foobar/x" begins with "/var/asset_bundle/foo", so the area matches, and
    // the manifest is then looked up by the name "foo". The result "var-4" instead of "other"
    // shows that foobar's manifest is not read.
    EXPECT_EQ(reported("foo", "/var/asset_bundle/foobar/x", nullptr, 3), "var-4");
}

TEST_F(RegistrationManifest, given_content_version_is_tested_first_and_path_not_at_all) {
    reported("foo", "/var/asset_bundle/foo", "mine", 3);
    auto tests = tp::calls_of("cstr_is_set");
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].text, "mine");
    reported("foo", "/var/asset_bundle/foo", nullptr, 3);
    // Fetched again, since reported() clears the recorded calls first: these two belong to the
    // second registration alone, the null version first and then the path.
    tests = tp::calls_of("cstr_is_set");
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].args[0], 0u);
    EXPECT_EQ(tests[1].text, "/var/asset_bundle/foo");
}

}  // namespace
}  // namespace library_test
