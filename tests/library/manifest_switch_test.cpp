// The server replaces a bundle's manifest while the library reads it. This
// program wraps the C library's open and fopen: every time the manifest is
// opened, the next manifest is renamed over it right after the open, as a
// server switching content at the worst moment would. A reader that opens
// the manifest twice then takes its two values from two manifests.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "library_fixture.h"
#include "private_var.h"

namespace {

const std::string asset_dir = "/var/VodeviviVevazoda/VELKO/asset_bundle/maps";
const std::string manifest_path = asset_dir + "/asset_bundle.mf";
const std::string next_manifest_path = asset_dir + "/next.mf";
int manifest_opens = 0;
bool switch_armed = false;  // set once both manifests are written

void switch_after_opening(const char *path) {
    if (!switch_armed || path == nullptr || manifest_path != path) return;
    ++manifest_opens;
    std::rename(next_manifest_path.c_str(), manifest_path.c_str());
}

template <typename Function>
Function next_definition(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto next = next_definition<int (*)(const char *, int, ...)>("open");
    int fd = next(path, flags, mode);
    if (fd >= 0) switch_after_opening(path);
    return fd;
}

FILE *fopen(const char *path, const char *mode) {
    static auto next = next_definition<FILE *(*)(const char *, const char *)>("fopen");
    FILE *file = next(path, mode);
    if (file != nullptr) switch_after_opening(path);
    return file;
}

}  // extern "C"

namespace library_test {
namespace {

asset_bundle_activation ignore(const char *, const char *, const char *, bool, const char *,
                               void *) {
    return 0;
}

class ManifestSwitch : public LibraryTest {
protected:
    void SetUp() override { test_support::write_file(asset_dir + "/active/data", "x"); }
    // The manifest now in place is `current`; `next` replaces it at the next open.
    static void stage(const char *current, const char *next) {
        switch_armed = false;
        test_support::write_file(manifest_path, current);
        test_support::write_file(next_manifest_path, next);
        manifest_opens = 0;
        switch_armed = true;
    }
};

const char *const old_manifest = "content_version: 1.0\ntype_version: 1\n";
const char *const new_manifest = "content_version: 2.0\ntype_version: 2\n";

TEST_F(ManifestSwitch, query_answers_from_one_manifest_only) {
    const struct {
        uint32_t type_version;
        int status;
        const char *version;  // from the old manifest, which the one reading saw
    } rows[] = {
        {1, 0, "1.0"},
        {2, 1, "<null>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type_version);
        stage(old_manifest, new_manifest);
        char *version = nullptr;
        EXPECT_EQ(r.status,
                  asset_bundle_get_active_content_version("maps", r.type_version, &version));
        EXPECT_EQ(version != nullptr ? version : "<null>", std::string(r.version));
        if (version != nullptr) tp::release(version);
        EXPECT_EQ(manifest_opens, 1);
    }
}

TEST_F(ManifestSwitch, registration_reports_the_version_of_the_manifest_it_read) {
    const struct {
        uint32_t type_version;
        const char *reported;
    } rows[] = {
        {1, "1.0"},
        {2, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type_version);
        stage(old_manifest, new_manifest);
        size_t before = tp::sent_messages().size();
        ASSERT_EQ(0, asset_bundle_register("maps", (asset_dir + "/active").c_str(), nullptr,
                                           r.type_version, 0, ignore, nullptr));
        auto messages = sent();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().rest.at(0).text, r.reported);
        EXPECT_EQ(manifest_opens, 1);
    }
}

}  // namespace
}  // namespace library_test
