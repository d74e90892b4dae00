// A repository made by the publisher, served by a real nginx over HTTPS,
// fetched with TLS verification on and checked as a device checks it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "clock.h"
#include "digest.h"
#include "file_list.h"
#include "https_fetch.h"
#include "key_directory.h"
#include "nginx_origin.h"
#include "publisher.h"
#include "test_content.h"
#include "scratch_dir.h"
#include "trust.h"

namespace ar = ab_repository;
using origin_test::fetch_https;
using origin_test::fetch_result;
using origin_test::pattern_bytes;
using test_support::read_file;
using test_support::write_file;

namespace {

// What fetch_version brought back: the file list, and the bytes of its regular files only, so
// `files` can be smaller than `list.entries`.
struct fetched_version {
    ar::file_list list;
    std::map<std::string, std::string> files;  // path -> verified bytes
};

// Each test gets its own fixture, hence its own repository, keys and nginx, and may tamper with
// them freely. `origin` is declared after `scratch`, so it is destroyed first and nginx stops
// before the directory object goes. `now` is read once, so publishing and checking use the same
// time.
struct OriginTest : ::testing::Test {
    test_support::scratch_dir scratch;
    origin_test::test_certificates certificates;
    origin_test::nginx_origin origin;
    std::vector<std::string> trusted_keys;
    const int64_t now = time(nullptr);

    // Order matters: sources, then the key pair, then publishing with it, then certificates, then
    // nginx, which needs both the repository and the certificates. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override {
        const std::string manifest = "type_version: 3\ntype_id: map\ncontent_version: ";
        write_file(scratch / "source/maps/1.0/asset_bundle.mf", manifest + "1.0\n");
        write_file(scratch / "source/maps/1.0/tiles/a.bin", pattern_bytes(300 * 1000, 1));
        write_file(scratch / "source/maps/1.0/readme.txt", "first\n");
        // A symlink in the source, to see that it passes through publishing without counting as a
        // file of its own.
        ASSERT_EQ(symlink("tiles/a.bin", (scratch / "source/maps/1.0/current").c_str()), 0);
        write_file(scratch / "source/voice/7/asset_bundle.mf",
                   "type_version: 1\ncontent_version: 7\n");
        write_file(scratch / "source/voice/7/words.bin", pattern_bytes(1 << 20, 2));
        std::string why;
        ASSERT_TRUE(ab_publish::make_key_pair(scratch / "publisher", &why)) << why;
        // Only the public half goes into the key directory, which is what the checking side loads.
        write_file(scratch / "keys/publisher.pub", read_file(scratch / "publisher.pub"));
        ASSERT_TRUE(ar::load_key_directory(scratch / "keys", &trusted_keys, &why)) << why;
        ab_publish::publish_report report;
        ASSERT_TRUE(ab_publish::publish({scratch / "publisher.key", scratch / "repo", now, 30},
                                        scratch / "source", &report, &why))
            << why;
        ASSERT_TRUE(
            origin_test::make_test_certificates(scratch.path(), "origin", &certificates, &why))
            << why;
        // `http2` is left at its default of false, so the access log shows HTTP/1.1, which the
        // range test looks for.
        ASSERT_TRUE(origin.start({scratch / "repo", scratch / "nginx", certificates, ""}, &why))
            << why;
    }

    // `path` has no leading slash. The default bound of 64 << 20 is 67108864 bytes, well above the
    // largest object here.
    fetch_result get(const std::string &path, uint64_t max_bytes = 64 << 20) {
        return fetch_https(origin.base_url() + "/" + path, certificates.ca_file, max_bytes);
    }

    fetch_result get_object(const std::string &sha256) { return get("objects/" + sha256); }

    // The device's road: signed metadata, then each file list, then each object.
    ar::trust_result fetch_metadata() {
        fetch_result metadata = get("metadata.json", 1 << 20);
        fetch_result signatures = get("metadata.json.sig", ar::MAX_SIGNATURES_BYTES);
        EXPECT_EQ(metadata.curl_code, 0) << metadata.error;
        EXPECT_EQ(metadata.http_status, 200);
        ar::trust_inputs inputs;
        inputs.directory_keys = trusted_keys;
        inputs.now = now;
        inputs.clock_floor = ar::repository_build_time();
        return ar::accept_metadata(metadata.body, signatures.body, inputs, {});
    }

    // Returns a value, so it can only use EXPECT: gtest's ASSERT macros need a void function. A
    // failed check marks the test as failed and the loop goes on.
    fetched_version fetch_version(const ar::published_bundle &bundle,
                                  const ar::published_version &version) {
        fetched_version out;
        // The list is itself an object named by its digest, checked against the digest and size in
        // the metadata before its entries are used.
        fetch_result list = get_object(version.file_list.sha256);
        std::string why;
        EXPECT_TRUE(ar::check_file_list(list.body, version.file_list, bundle.name,
                                        version.content_version, {}, &out.list, &why))
            << why;
        for (const ar::file_entry &entry : out.list.entries) {
            // Only regular files have an object to fetch; the symlink `current` has none.
            if (entry.type != ar::entry_type::file) continue;
            fetch_result object = get_object(entry.sha256);
            EXPECT_EQ(object.http_status, 200) << entry.path;
            EXPECT_TRUE(ar::check_object(object.body, entry.size, entry.sha256, &why))
                << entry.path << ": " << why;
            out.files[entry.path] = object.body;
        }
        return out;
    }

    // The one version of "voice": its manifest and words.bin.
    fetched_version fetch_voice() {
        ar::trust_result trust = fetch_metadata();
        EXPECT_TRUE(trust.accepted) << trust.why;
        const ar::published_bundle *voice = ar::find_bundle(trust.metadata, "voice");
        // On failure the empty result has no entries, so callers stop at their ASSERT on two
        // entries before they index the list.
        if (voice == nullptr || voice->versions.size() != 1) {
            ADD_FAILURE() << "no single version of voice";
            return {};
        }
        fetched_version fetched = fetch_version(*voice, voice->versions[0]);
        // Callers take entries[1] as words.bin, so that position is pinned here. The size test
        // keeps the index in range.
        EXPECT_EQ(fetched.list.entries.size() == 2 ? fetched.list.entries[1].path : "",
                  "words.bin");
        return fetched;
    }
};

}  // namespace

TEST_F(OriginTest, published_repository_fetched_over_https_verifies_and_matches_the_source) {
    ar::trust_result trust = fetch_metadata();
    ASSERT_TRUE(trust.accepted) << trust.why;
    EXPECT_FALSE(trust.clock_unset);
    ASSERT_EQ(trust.metadata.bundles.size(), 2u);
    size_t files = 0;
    for (const ar::published_bundle &bundle : trust.metadata.bundles) {
        for (const ar::published_version &version : bundle.versions) {
            fetched_version fetched = fetch_version(bundle, version);
            // The source tree is laid out as bundle/version, so the published names lead straight
            // back to the original file.
            std::string dir = scratch / ("source/" + bundle.name + "/" + version.content_version);
            for (const auto &[path, bytes] : fetched.files) {
                EXPECT_EQ(bytes, read_file(dir + "/" + path)) << path;
                ++files;
            }
        }
    }
    // Three files of maps (manifest, a.bin, readme.txt) and two of voice (manifest, words.bin).
    // Without the count, empty file lists would pass the loops unnoticed.
    EXPECT_EQ(files, 5u);
}

TEST_F(OriginTest, origin_with_a_certificate_of_another_authority_is_refused) {
    origin_test::test_certificates other;
    std::string why;
    // The name "other" keeps these files apart from the "origin" ones in the same directory; nginx
    // goes on using its own certificate.
    ASSERT_TRUE(origin_test::make_test_certificates(scratch.path(), "other", &other, &why)) << why;
    fetch_result refused =
        fetch_https(origin.base_url() + "/metadata.json", other.ca_file, 1 << 20);
    EXPECT_EQ(refused.curl_code, 60) << refused.error;  // CURLE_PEER_FAILED_VERIFICATION
    // Verification fails during the handshake, before any request is sent, so there can be no
    // body.
    EXPECT_TRUE(refused.body.empty());
}

TEST_F(OriginTest, metadata_past_the_size_bound_stops_the_download) {
    fetch_result capped = get("metadata.json", 100);
    EXPECT_EQ(capped.curl_code, 23) << capped.error;  // CURLE_WRITE_ERROR
    EXPECT_LE(capped.body.size(), 100u);
}

TEST_F(OriginTest, tampered_content_on_the_origin_is_caught) {
    fetched_version fetched = fetch_voice();
    ASSERT_EQ(fetched.list.entries.size(), 2u);
    const ar::file_entry &words = fetched.list.entries[1];
    std::string object_path = scratch / ("repo/objects/" + words.sha256);
    std::string bytes = read_file(object_path);

    std::string why;
    // Byte 524288 of 1048576 changes. The size still fits, so only the digest can tell.
    bytes[bytes.size() / 2] ^= 0x40;  // same size, one bit flipped
    write_file(object_path, bytes);
    EXPECT_FALSE(ar::check_object(get_object(words.sha256).body, words.size, words.sha256, &why));
    EXPECT_NE(why.find("SHA-256"), std::string::npos) << why;

    // One byte short, 1048575, with the flipped bit still in it: both checks would fail, and the
    // message must name the size.
    write_file(object_path, bytes.substr(0, bytes.size() - 1));
    EXPECT_FALSE(ar::check_object(get_object(words.sha256).body, words.size, words.sha256, &why));
    EXPECT_NE(why.find("size"), std::string::npos) << why;

    std::string metadata = read_file(scratch / "repo/metadata.json");
    // The search string is 11 characters long, so the first character of the value is overwritten
    // and the length stays the same. The signature file is untouched and no longer matches.
    write_file(scratch / "repo/metadata.json",
               metadata.replace(metadata.find("\"expires\": ") + 11, 1, "9"));
    ar::trust_result forged = fetch_metadata();
    EXPECT_FALSE(forged.accepted);
    EXPECT_EQ(forged.why, "bad signature");
}

TEST_F(OriginTest, range_requests_resume_and_an_origin_may_ignore_them) {
    fetched_version fetched = fetch_voice();
    ASSERT_EQ(fetched.list.entries.size(), 2u);
    const ar::file_entry &words = fetched.list.entries[1];
    const std::string path = "/objects/" + words.sha256;

    // Asks for all but the first 1000 bytes: the header should read "bytes 1000-1048575/1048576"
    // and the body hold 1047576 bytes.
    fetch_result tail =
        fetch_https(origin.base_url() + path, certificates.ca_file, words.size, 1000);
    EXPECT_EQ(tail.http_status, 206);
    EXPECT_EQ(tail.content_range,
              "bytes 1000-" + std::to_string(words.size - 1) + "/" + std::to_string(words.size));
    // The first 1000 bytes come from the earlier fetch, so the digest proves that the two parts
    // join without a gap or overlap.
    std::string whole = fetched.files["words.bin"].substr(0, 1000) + tail.body;
    std::string why;
    EXPECT_TRUE(ar::check_object(whole, words.size, words.sha256, &why)) << why;

    // With max_ranges 0 nginx answers 200 with the whole object. A client that appended this body
    // to what it had would corrupt the file, so it has to tell 200 from 206.
    ASSERT_TRUE(origin.restart("max_ranges 0;", &why)) << why;
    fetch_result ignored =
        fetch_https(origin.base_url() + path, certificates.ca_file, words.size, 1000);
    EXPECT_EQ(ignored.http_status, 200);
    EXPECT_TRUE(ignored.content_range.empty());
    EXPECT_EQ(ignored.body.size(), words.size);
    EXPECT_NE(origin.access_log().find("GET " + path + " HTTP/1.1 200"), std::string::npos)
        << origin.access_log();
}

TEST_F(OriginTest, transfer_cut_mid_object_resumes_with_a_range_once_the_origin_is_back) {
    fetched_version fetched = fetch_voice();
    ASSERT_EQ(fetched.list.entries.size(), 2u);
    const ar::file_entry &words = fetched.list.entries[1];
    const std::string path = "/objects/" + words.sha256;
    std::string why;
    // Slows the 1 MiB object enough for the kill to land in the middle of the transfer.
    ASSERT_TRUE(origin.restart("limit_rate 1m;", &why)) << why;  // about a second per MiB

    std::atomic<uint64_t> received{0};
    fetch_result cut;
    std::thread transfer([&] {
        cut = fetch_https(origin.base_url() + path, certificates.ca_file, words.size, 0, &received);
    });
    // Waits for the first body bytes, so that the cut leaves something to resume from.
    EXPECT_TRUE(test_support::wait_until([&] { return received.load() != 0; }, 10000));
    origin.kill_now();
    // `cut` is written by the other thread and may be read only after this join.
    transfer.join();
    EXPECT_NE(cut.curl_code, 0);
    ASSERT_GT(cut.body.size(), 0u);
    ASSERT_LT(cut.body.size(), words.size);

    // The log already holds the full fetch by fetch_voice, so only the difference from here on
    // counts. The killed nginx had no chance to log the cut transfer.
    const uint64_t before = origin.bytes_sent(path);
    ASSERT_TRUE(origin.restart("", &why)) << why;
    fetch_result rest =
        fetch_https(origin.base_url() + path, certificates.ca_file, words.size, cut.body.size());
    EXPECT_EQ(rest.http_status, 206);
    EXPECT_TRUE(ar::check_object(cut.body + rest.body, words.size, words.sha256, &why)) << why;
    // Only the missing bytes travelled again. nginx writes its access log
    // line after the last byte went out, so the client may finish first.
    const uint64_t missing = words.size - cut.body.size();
    test_support::wait_until([&] { return origin.bytes_sent(path) - before >= missing; }, 5000);
    EXPECT_EQ(origin.bytes_sent(path) - before, missing);
}
