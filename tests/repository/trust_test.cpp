#include "trust.h"

#include <gtest/gtest.h>

#include "digest.h"
#include "signing_keys.h"

namespace ar = ab_repository;
using repository_test::make_key;
using repository_test::signature_file;
using repository_test::test_key;

namespace {

constexpr int64_t floor_time = 1700000000;  // the build date the checks are given
constexpr int64_t now_time = floor_time + 1000;

struct TrustTest : ::testing::Test {
    test_key a = make_key(), b = make_key(), stranger = make_key();
    ar::trust_inputs inputs;
    ar::trust_state state;

    TrustTest() {
        inputs.directory_keys = {a.hex};
        inputs.now = now_time;
        inputs.clock_floor = floor_time;
    }

    static std::string metadata(uint64_t version, int64_t expires = now_time + 3600,
                                std::vector<std::string> keys = {},
                                std::vector<std::string> revoked = {}) {
        ar::repository_metadata m;
        m.version = version;
        m.expires = expires;
        m.keys = std::move(keys);
        m.revoked = std::move(revoked);
        return ar::metadata_to_json(m);
    }

    // Checks `bytes` signed by `signers` and keeps the new state on success.
    ar::trust_result offer(const std::string &bytes, const std::vector<const test_key *> &signers) {
        ar::trust_result result =
            ar::accept_metadata(bytes, signature_file(bytes, signers), inputs, state);
        if (result.accepted) state = result.state;
        return result;
    }
};

}  // namespace

TEST_F(TrustTest, metadata_signed_by_a_directory_key_is_accepted_and_remembered) {
    std::string bytes = metadata(3);
    ar::trust_result result = offer(bytes, {&a});
    ASSERT_TRUE(result.accepted) << result.why;
    EXPECT_FALSE(result.unchanged);
    EXPECT_FALSE(result.clock_unset);
    EXPECT_EQ(result.signed_by, a.hex);
    EXPECT_EQ(state.highest_version, 3u);
    EXPECT_EQ(state.highest_sha256, ar::sha256_hex(bytes));
}

TEST_F(TrustTest, untrusted_or_broken_signatures_are_refused) {
    std::string bytes = metadata(1);
    std::string by_a = signature_file(bytes, {&a});
    std::string tampered = bytes;
    tampered.insert(tampered.size() - 2, " ");
    struct row {
        const char *name;
        std::string metadata, signatures;
        const char *refusal;
    };
    const std::vector<row> rows = {
        {"no signature", bytes, signature_file(bytes, {}), "not signed by a trusted key"},
        {"unknown key", bytes, signature_file(bytes, {&stranger}), "not signed by a trusted key"},
        {"bytes changed after signing", tampered, by_a, "bad signature"},
        {"signature of other bytes", bytes, signature_file(metadata(2), {&a}), "bad signature"},
        {"signature file garbage", bytes, "sig", "not JSON"},
        {"signature file empty", bytes, "", "not JSON"},
        {"signed but not metadata", "{\"hello\": 1}", signature_file("{\"hello\": 1}", {&a}),
         "no field \"format\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ar::trust_result result = ar::accept_metadata(r.metadata, r.signatures, inputs, state);
        EXPECT_FALSE(result.accepted);
        EXPECT_NE(result.why.find(r.refusal), std::string::npos) << result.why;
    }
    EXPECT_EQ(state.highest_version, 0u);
}

TEST_F(TrustTest, a_stranger_beside_a_trusted_signer_does_not_matter) {
    std::string bytes = metadata(1);
    EXPECT_TRUE(offer(bytes, {&stranger, &a}).accepted);
}

TEST_F(TrustTest, metadata_over_the_size_bound_is_refused_before_its_signature) {
    inputs.max_metadata_bytes = 100;
    std::string bytes = metadata(1);
    ASSERT_GT(bytes.size(), 100u);
    ar::trust_result result = offer(bytes, {&a});
    EXPECT_FALSE(result.accepted);
    EXPECT_NE(result.why.find("larger than 100 bytes"), std::string::npos) << result.why;
}

TEST_F(TrustTest, version_only_grows_and_an_equal_one_must_be_byte_identical) {
    std::string v5 = metadata(5);
    ASSERT_TRUE(offer(v5, {&a}).accepted);
    ar::trust_result older = offer(metadata(4), {&a});
    EXPECT_FALSE(older.accepted);
    EXPECT_NE(older.why.find("older than 5"), std::string::npos) << older.why;
    ar::trust_result same = offer(v5, {&a});
    EXPECT_TRUE(same.accepted) << same.why;
    EXPECT_TRUE(same.unchanged);
    ar::trust_result other = offer(metadata(5, now_time + 7200), {&a});
    EXPECT_FALSE(other.accepted);
    EXPECT_NE(other.why.find("other content"), std::string::npos) << other.why;
    EXPECT_TRUE(offer(metadata(6), {&a}).accepted);
    EXPECT_EQ(state.highest_version, 6u);
}

TEST_F(TrustTest, expired_metadata_is_refused_while_the_clock_is_set) {
    ar::trust_result at_expiry = offer(metadata(1, now_time), {&a});
    EXPECT_FALSE(at_expiry.accepted);
    EXPECT_NE(at_expiry.why.find("expired"), std::string::npos) << at_expiry.why;
    EXPECT_TRUE(offer(metadata(1, now_time + 1), {&a}).accepted);
}

TEST_F(TrustTest, unset_clock_skips_expiry_but_keeps_the_version_rule) {
    inputs.now = floor_time - 1;  // before the build: the clock is unset
    ar::trust_result expired = offer(metadata(4, floor_time - 100), {&a});
    ASSERT_TRUE(expired.accepted) << expired.why;
    EXPECT_TRUE(expired.clock_unset);
    ar::trust_result older = offer(metadata(3, floor_time - 100), {&a});
    EXPECT_FALSE(older.accepted);
    EXPECT_NE(older.why.find("older"), std::string::npos) << older.why;
    inputs.now = now_time;
    EXPECT_FALSE(offer(metadata(5, floor_time - 100), {&a}).accepted);
}

TEST_F(TrustTest, rotated_key_is_trusted_only_after_a_current_key_named_it) {
    ar::trust_result early = offer(metadata(2), {&b});
    EXPECT_FALSE(early.accepted);
    EXPECT_NE(early.why.find("not signed by a trusted key"), std::string::npos) << early.why;
    // A new key cannot vouch for itself: naming it in metadata it signs is not enough.
    EXPECT_FALSE(offer(metadata(1, now_time + 3600, {b.hex}), {&b}).accepted);
    ASSERT_TRUE(offer(metadata(1, now_time + 3600, {b.hex}), {&a}).accepted);
    EXPECT_EQ(state.learned_keys, std::vector<std::string>{b.hex});
    ar::trust_result later = offer(metadata(2), {&b});
    EXPECT_TRUE(later.accepted) << later.why;
    EXPECT_EQ(later.signed_by, b.hex);
}

TEST_F(TrustTest, revoked_key_is_never_trusted_again_even_from_the_key_directory) {
    ASSERT_TRUE(offer(metadata(1, now_time + 3600, {b.hex}), {&a}).accepted);
    ASSERT_TRUE(offer(metadata(2, now_time + 3600, {b.hex}, {a.hex}), {&b}).accepted);
    // A later metadata that no longer lists the revocation does not undo it.
    ASSERT_TRUE(offer(metadata(3, now_time + 3600, {b.hex}), {&b}).accepted);
    EXPECT_EQ(state.revoked_keys, std::vector<std::string>{a.hex});
    // Through the state file too, as after a restart of the server.
    ar::trust_state restored;
    std::string why;
    ASSERT_TRUE(ar::parse_trust_state(ar::trust_state_to_json(state), &restored, &why)) << why;
    state = restored;
    ar::trust_result by_revoked = offer(metadata(4), {&a});
    EXPECT_FALSE(by_revoked.accepted);
    EXPECT_NE(by_revoked.why.find("revoked"), std::string::npos) << by_revoked.why;
    // A learned key that is revoked later is dropped from the learned ones.
    test_key c = make_key();
    ASSERT_TRUE(offer(metadata(4, now_time + 3600, {b.hex, c.hex}), {&b}).accepted);
    ASSERT_TRUE(offer(metadata(5, now_time + 3600, {b.hex}, {a.hex, c.hex}), {&b}).accepted);
    EXPECT_EQ(state.learned_keys, std::vector<std::string>{b.hex});
    EXPECT_FALSE(offer(metadata(6), {&c}).accepted);
}

TEST(TrustState, round_trip_and_hostile_state_files) {
    ar::trust_state state;
    state.highest_version = 9;
    state.highest_sha256 = std::string(64, 'e');
    state.learned_keys = {std::string(64, 'a')};
    state.revoked_keys = {std::string(64, 'b')};
    ar::trust_state back;
    std::string why;
    ASSERT_TRUE(ar::parse_trust_state(ar::trust_state_to_json(state), &back, &why)) << why;
    EXPECT_EQ(ar::trust_state_to_json(back), ar::trust_state_to_json(state));
    const std::vector<std::string> hostile = {
        "",
        "{\"highest_version\": 9, \"highest_sha256\": \"x\", \"learned_keys\": [], "
        "\"revoked_keys\": []}",
        "{\"highest_version\": -1, \"highest_sha256\": \"\", \"learned_keys\": [], "
        "\"revoked_keys\": []}",
        "{\"highest_version\": 0, \"highest_sha256\": \"\", \"learned_keys\": [\"k\"], "
        "\"revoked_keys\": []}",
        "{\"highest_version\": 0, \"highest_sha256\": \"\", \"learned_keys\": []}",
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ar::parse_trust_state(text, &back, &why));
    }
}
