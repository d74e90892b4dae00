/*
 * Checks which signed metadata a device accepts and what it remembers of it. Most tests sign
 * metadata with freshly made keys, hand it to accept_metadata with the current trust_state, and
 * carry the returned state into the next offer only if it was accepted. A table of key rules walks
 * through longer sequences and writes and reads the state between steps. The last tests read state
 * files directly, in the current and the earlier format. Refusals are recognised by a part of
 * their text, so changing a message means changing the tests too.
 */
#include "trust.h"

#include <gtest/gtest.h>

#include <map>

#include "digest.h"
#include "signing_keys.h"

namespace ar = ab_repository;
using repository_test::make_key;
using repository_test::signature_file;
using repository_test::test_key;

namespace {

constexpr int64_t floor_time = 1700000000;  // the build date the checks are given
// Later than the build date, so the clock counts as set unless a test moves it back.
constexpr int64_t now_time = floor_time + 1000;
constexpr int64_t day = 86400;
// The highest version there is; nothing can be signed above it, which the rows about a leaked key
// rely on.
constexpr uint64_t largest = ar::MAX_METADATA_VERSION;

// By default the metadata expires an hour from now and neither names nor revokes keys, so tests
// spell out only what they are about.
std::string metadata(uint64_t version, int64_t expires = now_time + 3600,
                     std::vector<std::string> keys = {}, std::vector<std::string> revoked = {}) {
    ar::repository_metadata m;
    m.version = version;
    m.expires = expires;
    m.keys = std::move(keys);
    m.revoked = std::move(revoked);
    return ar::metadata_to_json(m);
}

// The state as a restarted server reads it back.
ar::trust_state restored(const ar::trust_state &state) {
    ar::trust_state back;
    std::string why;
    EXPECT_TRUE(ar::parse_trust_state(ar::trust_state_to_json(state), &back, &why)) << why;
    // Comparing the whole state makes each walk that passes through here a test of the state file
    // as well.
    EXPECT_EQ(back, state);
    return back;
}

// googletest builds a new fixture for each test, so keys and state are not shared between tests.
struct TrustTest : ::testing::Test {
    // Only `a` is in the key directory at first. `b` and `stranger` are equal to each other until
    // a test names, lists or revokes one of them.
    test_key a = make_key(), b = make_key(), stranger = make_key();
    ar::trust_inputs inputs;
    ar::trust_state state;

    TrustTest() {
        inputs.directory_keys = {a.hex};
        inputs.now = now_time;
        inputs.clock_floor = floor_time;
    }

    // Checks `bytes` signed by `signers` and keeps the new state on success.
    ar::trust_result offer(const std::string &bytes, const std::vector<const test_key *> &signers) {
        ar::trust_result result =
            ar::accept_metadata(bytes, signature_file(bytes, signers), inputs, state);
        // A refused offer leaves the state as it was, so a test can try a bad file and go on from
        // the same floor.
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
    EXPECT_TRUE(result.signed_by_root);
    std::string digest;
    // The floor is the version accepted, and the digest beside it is what later tells the same
    // file from another one with the same version.
    EXPECT_EQ(ar::version_floor(state, &digest), 3u);
    EXPECT_EQ(digest, ar::sha256_hex(bytes));
    // Offering the very same bytes again is no error; it is accepted and reported as nothing new.
    EXPECT_TRUE(offer(bytes, {&a}).unchanged);
}

TEST_F(TrustTest, untrusted_or_broken_signatures_are_refused) {
    std::string bytes = metadata(1);
    std::string by_a = signature_file(bytes, {&a});
    std::string tampered = bytes;
    // One added byte is enough: the signature covers the exact bytes and not the values they stand
    // for.
    tampered.insert(tampered.size() - 2, " ");
    struct row {
        const char *name;
        std::string metadata, signatures;
        const char *refusal;
    };
    // The last row is properly signed by a trusted key, so it passes the signature check and is
    // refused for its content. The others fail on the signatures.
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
        // Called directly and not through offer, which would sign the very bytes it offers and so
        // could not build these mismatches.
        ar::trust_result result = ar::accept_metadata(r.metadata, r.signatures, inputs, state);
        EXPECT_FALSE(result.accepted);
        EXPECT_NE(result.why.find(r.refusal), std::string::npos) << result.why;
    }
    // A state that has accepted nothing has floor 0, so the refused files left no trace.
    EXPECT_EQ(ar::version_floor(state), 0u);
}

TEST_F(TrustTest, a_stranger_beside_a_trusted_signer_does_not_matter) {
    // The stranger's signature comes first in the file, so an unknown signer must be passed over
    // and not end the search.
    std::string bytes = metadata(1);
    EXPECT_TRUE(offer(bytes, {&stranger, &a}).accepted);
}

TEST_F(TrustTest, metadata_over_the_size_bound_is_refused_before_its_signature) {
    inputs.max_metadata_bytes = 100;
    std::string bytes = metadata(1);
    // Makes sure the metadata really is over the bound, as the signature is good and the file
    // would otherwise be accepted.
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
    // The same version with a later expiry makes other bytes. Were it accepted, two devices could
    // hold different content under one version.
    ar::trust_result other = offer(metadata(5, now_time + 7200), {&a});
    EXPECT_FALSE(other.accepted);
    EXPECT_NE(other.why.find("other content"), std::string::npos) << other.why;
    EXPECT_TRUE(offer(metadata(6), {&a}).accepted);
    EXPECT_EQ(ar::version_floor(state), 6u);
}

TEST_F(TrustTest, expired_metadata_is_refused_while_the_clock_is_set) {
    // The expiry second itself already counts as expired; one second more, below, is enough to
    // pass.
    ar::trust_result at_expiry = offer(metadata(1, now_time), {&a});
    EXPECT_FALSE(at_expiry.accepted);
    EXPECT_NE(at_expiry.why.find("expired"), std::string::npos) << at_expiry.why;
    EXPECT_TRUE(offer(metadata(1, now_time + 1), {&a}).accepted);
}

TEST_F(TrustTest, unset_clock_skips_expiry_but_keeps_the_version_rule) {
    inputs.now = floor_time - 1;  // before the build: the clock is unset
    // Expired by any reckoning, yet accepted: with an unset clock nothing can be said about
    // expiry, and the result reports that through clock_unset.
    ar::trust_result expired = offer(metadata(4, floor_time - 100), {&a});
    ASSERT_TRUE(expired.accepted) << expired.why;
    EXPECT_TRUE(expired.clock_unset);
    ar::trust_result older = offer(metadata(3, floor_time - 100), {&a});
    EXPECT_FALSE(older.accepted);
    EXPECT_NE(older.why.find("older"), std::string::npos) << older.why;
    inputs.now = now_time;
    // Version 5 is above the floor of 4, so with the clock set again the expiry alone decides.
    EXPECT_FALSE(offer(metadata(5, floor_time - 100), {&a}).accepted);
}

// Far expiry is counted from the clock, or from the build date while the
// clock is before it; a day is granted for a clock that lags.
TEST_F(TrustTest, metadata_expiring_too_far_ahead_is_refused) {
    // With 400 days and the day for a lagging clock this comes to 401 * 86400 = 34646400 seconds.
    const int64_t bound =
        ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS * day + ar::METADATA_CLOCK_LAG_SECONDS;
    struct row {
        const char *name;
        int64_t now, expires, max_days;
        const char *refusal;  // "" : accepted
    };
    // INT64_MAX stands for an expiry that adding even a second would overflow. In the row with its
    // own bound, 10 days and the day of lag allow 11, so 12 is refused. The unset clock reads 5,
    // but the count starts at floor_time.
    const std::vector<row> rows = {
        {"at the bound", now_time, now_time + bound, ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS, ""},
        {"a second past it", now_time, now_time + bound + 1, ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS,
         "more than 400 days after now"},
        {"never, as good as", now_time, INT64_MAX, ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS,
         "more than 400 days after now"},
        {"a bound of its own", now_time, now_time + 12 * day, 10, "more than 10 days after now"},
        {"clock unset: from the build date", 5, floor_time + bound + 1,
         ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS, "after the build date"},
        {"clock unset, within the bound", 5, floor_time + bound,
         ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        inputs.now = r.now;
        inputs.max_validity_days = r.max_days;
        std::string bytes = metadata(1, r.expires);
        // The result's state is dropped, so each row can offer version 1 anew. Had the first
        // accepted row been kept, the later ones would be refused as other content of the same
        // version.
        ar::trust_result result =
            ar::accept_metadata(bytes, signature_file(bytes, {&a}), inputs, state);
        EXPECT_EQ(result.accepted, *r.refusal == '\0') << result.why;
        if (*r.refusal) {
            EXPECT_NE(result.why.find(r.refusal), std::string::npos) << result.why;
        }
    }
}

// The rules of root and online keys, each row a walk of metadata files
// offered in turn to a device whose key directory holds R1 and R2. After
// every step the state goes through its file, as across a restart; at the
// end each probed key signs metadata above the floor, which must be
// accepted or refused as the row says.
TEST(TrustRules, root_and_online_keys_revocations_and_the_floor) {
    // R1 and R2 are in the key directory; the other keys become trusted only by being named in
    // accepted metadata.
    std::map<std::string, test_key> keys;
    for (const char *name : {"R1", "R2", "O1", "O2", "A1", "A2"}) keys[name] = make_key();
    auto hex = [&](const std::vector<std::string> &names) {
        std::vector<std::string> out;
        // at() throws for a name that is not in the map, so a misspelt key in the table fails
        // instead of adding an empty one.
        for (const std::string &name : names) out.push_back(keys.at(name).hex);
        return out;
    };
    struct step {
        std::vector<std::string> signers;
        uint64_t version;
        // A named key is trusted while some chain of naming leads back to a root key. O2, named by
        // both R1 and R2, therefore outlives the revocation of R1, while O1, named by R1 alone,
        // does not.
        std::vector<std::string> named, revoked;
        const char *outcome;  // "" : accepted; else a part of the refusal
        // One warning for each root key that an online key tried to revoke: a file naming R1 and
        // R2 gives 2 and is still accepted.
        size_t warnings;
    };
    struct rule {
        const char *name;
        std::vector<step> steps;
        // The floor is the highest version among signers still trusted, so it can fall. With O2 at
        // 8 and O1 at the largest version, a root file revoking O1 drops O1's version but must
        // still pass 8: 7 is refused and 9 accepted.
        uint64_t floor;  // after the steps
        std::vector<std::pair<std::string, const char *>> probes;
    };
    const char *ok = "", *untrusted = "not signed by a trusted key", *revoked = "revoked";
    // In the row of the key leak, O1 signs the version below the largest and names A1, which signs
    // the largest and names A2. A plain root file at version 6 is then too old. The same version
    // with O1 revoked is accepted, because the revocation also takes away what O1, A1 and A2
    // brought, and only R1's version 1 is left to pass. Afterwards 6 is the floor, so R1 at 5 is
    // refused and O2 can go on with 7.
    const std::vector<rule> rules = {
        {"a root key signs; a stranger does not",
         {{{"R1"}, 1, {}, {}, ok, 0}},
         1,
         {{"R1", ok}, {"R2", ok}, {"O1", untrusted}}},
        {"a key named by a root key is trusted; one naming itself is not",
         {{{"O1"}, 1, {"O1"}, {}, untrusted, 0},
          {{"R1"}, 1, {"O1"}, {}, ok, 0},
          {{"O1"}, 2, {"O1"}, {}, ok, 0}},
         2,
         {{"O1", ok}}},
        {"an online key's revocation of root keys is ignored, with a warning "
         "each",
         {{{"R1"}, 1, {"O1"}, {}, ok, 0}, {{"O1"}, 2, {}, {"R1", "R2"}, ok, 2}},
         2,
         {{"R1", ok}, {"R2", ok}, {"O1", ok}}},
        {"a root signature is taken first, so a root revokes beside an online "
         "one",
         {{{"R1"}, 1, {"O1"}, {}, ok, 0}, {{"O1", "R1"}, 2, {}, {"R2"}, ok, 0}},
         2,
         {{"R2", revoked}, {"R1", ok}}},
        {"a root key revokes another, and the keys only it named go",
         {{{"R1"}, 1, {"O1", "O2"}, {}, ok, 0},
          {{"R2"}, 2, {"O2"}, {}, ok, 0},
          {{"R2"}, 3, {}, {"R1"}, ok, 0}},
         3,
         {{"R1", revoked}, {"O1", untrusted}, {"O2", ok}, {"R2", ok}}},
        {"keys named through the revoked key go, in turn",
         {{{"R1"}, 1, {"O1"}, {}, ok, 0},
          {{"O1"}, 2, {"A1"}, {}, ok, 0},
          {{"A1"}, 3, {"A2"}, {}, ok, 0},
          {{"R1"}, 4, {}, {"O1"}, ok, 0}},
         4,
         {{"O1", revoked}, {"A1", untrusted}, {"A2", untrusted}, {"R1", ok}}},
        {"revocations made by the revoked key are forgotten",
         {{{"R1"}, 1, {"O1", "O2"}, {}, ok, 0},
          {{"O1"}, 2, {}, {"O2"}, ok, 0},
          {{"O2"}, 3, {}, {}, revoked, 0},
          {{"R1"}, 4, {}, {"O1"}, ok, 0}},
         4,
         {{"O2", ok}, {"O1", revoked}}},
        {"the key leak: the largest version, keys of its own, root revocations, "
         "recovery",
         {{{"R1"}, 1, {"O1"}, {}, ok, 0},
          {{"O1"}, 5, {}, {}, ok, 0},
          {{"O1"}, largest - 1, {"A1"}, {"R1", "R2"}, ok, 2},
          {{"A1"}, largest, {"A2"}, {"R2"}, ok, 1},
          {{"O1"}, 6, {}, {}, "older than", 0},
          {{"R1"}, 6, {}, {}, "older than", 0},
          {{"R1"}, 6, {"O2"}, {"O1"}, ok, 0},
          {{"R1"}, 5, {"O2"}, {"O1"}, "older than 6", 0},
          {{"O1"}, largest, {}, {}, revoked, 0},
          {{"A1"}, 7, {}, {}, untrusted, 0},
          {{"O2"}, 7, {}, {}, ok, 0}},
         7,
         {{"O1", revoked},
          {"A1", untrusted},
          {"A2", untrusted},
          {"R1", ok},
          {"R2", ok},
          {"O2", ok}}},
        {"the recovery must pass the floor of the signers still trusted",
         {{{"R1"}, 1, {"O1", "O2"}, {}, ok, 0},
          {{"O2"}, 8, {}, {}, ok, 0},
          {{"O1"}, largest, {}, {}, ok, 0},
          {{"R1"}, 7, {}, {"O1"}, "older than 8", 0},
          {{"R1"}, 9, {}, {"O1"}, ok, 0}},
         9,
         {{"O2", ok}}},
        {"an online key cannot lower the floor of other trusted signers",
         {{{"R1"}, 1, {"O1", "O2"}, {}, ok, 0},
          {{"O2"}, 10, {}, {}, ok, 0},
          {{"O1"}, 5, {}, {}, "older than 10", 0},
          {{"R1"}, 9, {}, {}, "older than 10", 0},
          {{"O1"}, 10, {"A1"}, {}, "other content", 0}},
         10,
         {{"O1", ok}, {"O2", ok}}},
        {"metadata that revokes its signer or the key that named it is refused",
         {{{"R1"}, 1, {"O1"}, {}, ok, 0},
          {{"O1"}, 2, {"A1"}, {}, ok, 0},
          {{"A1"}, 3, {}, {"O1"}, "revokes the key that named its signer", 0},
          {{"O1"}, 3, {}, {"O1"}, "revokes its own signer", 0}},
         2,
         {{"O1", ok}, {"A1", ok}}},
        {"a revoked key named again stays revoked",
         {{{"R1"}, 1, {"O1"}, {}, ok, 0},
          {{"R1"}, 2, {}, {"O1"}, ok, 0},
          {{"R2"}, 3, {"O1"}, {}, ok, 0}},
         3,
         {{"O1", revoked}}},
    };
    // One row; a step that goes otherwise ends it, not the table.
    auto walk = [&](const rule &r) {
        ar::trust_inputs inputs;
        inputs.directory_keys = hex({"R1", "R2"});
        inputs.now = now_time;
        inputs.clock_floor = floor_time;
        ar::trust_state state;
        // Returns the result without touching the state; the steps below decide whether to keep
        // it, and the probes do not.
        auto offer = [&](const std::vector<std::string> &signers, const std::string &bytes) {
            std::vector<const test_key *> by;
            // Pointers into the map stay valid, since it is not changed after it was filled.
            for (const std::string &name : signers) by.push_back(&keys.at(name));
            return ar::accept_metadata(bytes, signature_file(bytes, by), inputs, state);
        };
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const step &s = r.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            ar::trust_result result = offer(
                s.signers, metadata(s.version, now_time + 3600, hex(s.named), hex(s.revoked)));
            // An assertion and not an expectation, because the later steps build on the state this
            // one leaves. It leaves the lambda only, so the other rows still run.
            ASSERT_EQ(result.accepted, *s.outcome == '\0') << result.why;
            if (*s.outcome) {
                EXPECT_NE(result.why.find(s.outcome), std::string::npos) << result.why;
            }
            EXPECT_EQ(result.warnings.size(), s.warnings);
            for (const std::string &warning : result.warnings)
                EXPECT_NE(warning.find("only another root key may"), std::string::npos) << warning;
            // Refused steps keep the former state, and accepted ones go through the state file, so
            // whatever the file failed to record would show in a later step.
            if (result.accepted) state = restored(result.state);
        }
        EXPECT_EQ(ar::version_floor(state), r.floor);
        for (const auto &[name, outcome] : r.probes) {
            SCOPED_TRACE("probe " + name);
            // One above the floor rules out a refusal for age, so the answer depends on the key
            // alone. Nothing is kept from a probe, so their order does not matter.
            ar::trust_result result = offer({name}, metadata(r.floor + 1));
            EXPECT_EQ(result.accepted, *outcome == '\0') << result.why;
            if (*outcome) {
                EXPECT_NE(result.why.find(outcome), std::string::npos) << result.why;
            }
        }
    };
    for (const rule &r : rules) {
        SCOPED_TRACE(r.name);
        walk(r);
    }
}

// A key directory that changes with a new image: a key that is no longer
// in it is no root key, and what it alone brought goes.
TEST_F(TrustTest, a_key_gone_from_the_directory_takes_what_it_alone_brought) {
    // For the first half `stranger` is a root key as well; it names b, and b signs version 2.
    inputs.directory_keys = {a.hex, stranger.hex};
    ASSERT_TRUE(offer(metadata(1, now_time + 3600, {b.hex}), {&stranger}).accepted);
    ASSERT_TRUE(offer(metadata(2), {&b}).accepted);
    inputs.directory_keys = {a.hex};
    // Version 3 is above b's own 2, so the refusal is about the key: its only namer is no longer
    // in the directory.
    ar::trust_result by_b = offer(metadata(3), {&b});
    EXPECT_FALSE(by_b.accepted);
    EXPECT_NE(by_b.why.find("not signed by a trusted key"), std::string::npos) << by_b.why;
    EXPECT_TRUE(offer(metadata(1), {&a}).accepted);  // the floor went with them
}

// Devices in the field keep the state of the earlier format: its learnt
// keys stay learnt, its revocations and floor stay, none of them undone by
// a revocation, since nobody knows who brought them.
TEST_F(TrustTest, a_state_of_the_earlier_format_is_read_as_brought_by_a_root_key) {
    std::string v7 = metadata(7);
    // The earlier format keeps a single highest version and plain lists of keys, without saying
    // which signer brought them.
    const std::string earlier = "{\"highest_version\": 7, \"highest_sha256\": \"" +
                                ar::sha256_hex(v7) + "\", \"learned_keys\": [\"" + b.hex +
                                "\"], \"revoked_keys\": [\"" + stranger.hex + "\"]}";
    std::string why;
    ASSERT_TRUE(ar::parse_trust_state(earlier, &state, &why)) << why;
    EXPECT_EQ(ar::version_floor(state), 7u);
    ar::trust_result older = offer(metadata(6), {&a});
    EXPECT_NE(older.why.find("older than 7"), std::string::npos) << older.why;
    // An equal version passes only with identical bytes, so this shows that the digest was taken
    // over along with the number.
    EXPECT_TRUE(offer(v7, {&a}).accepted);
    // The stranger is in the earlier state's revoked list, hence the refusal as revoked and not
    // just as unknown.
    EXPECT_NE(offer(metadata(8), {&stranger}).why.find("revoked"), std::string::npos);
    ASSERT_TRUE(offer(metadata(8), {&b}).accepted);
    // Revoking the key b learnt through the earlier state takes b alone.
    ASSERT_TRUE(offer(metadata(9, now_time + 3600, {}, {b.hex}), {&a}).accepted);
    EXPECT_EQ(ar::version_floor(state), 9u);
    // The revocation is recorded under a placeholder signer. Revoking b did not remove it, since
    // it is not counted as b's.
    EXPECT_EQ(state.revoked.at(stranger.hex), std::set<std::string>{ar::EARLIER_STATE_SIGNER});
    // The placeholder has to survive being written in the current format and read again, and b's
    // own revocation with it.
    state = restored(state);
    EXPECT_NE(offer(metadata(10), {&b}).why.find("revoked"), std::string::npos);
}

TEST(TrustState, round_trip_and_hostile_state_files) {
    // Made-up names of 64 hex digits: reading a state checks their form and does not need real
    // keys.
    const std::string k1(64, 'a'), k2(64, 'b'), digest(64, 'e');
    ar::trust_state state;
    // Each learned key keeps the set of those who named it, and each revoked key the set of those
    // who revoked it; the placeholder may stand beside a real key.
    state.learned[k1] = {k2, ar::EARLIER_STATE_SIGNER};
    state.revoked[k2] = {k1};
    state.signed_versions[k1] = {9, digest};
    ar::trust_state back = restored(state);
    EXPECT_EQ(ar::trust_state_to_json(back), ar::trust_state_to_json(state));
    // Takes the insides of the three arrays, so an empty string gives an empty array.
    auto state_file = [](const std::string &learned, const std::string &revoked,
                         const std::string &signed_versions) {
        return "{\"learned\": [" + learned + "], \"revoked\": [" + revoked + "], \"signed\": [" +
               signed_versions + "]}";
    };
    const std::string entry = "{\"key\": \"" + k1 + "\", \"named_by\": [\"" + k2 + "\"]}";
    const std::string record =
        "{\"key\": \"" + k1 + "\", \"version\": 3, \"sha256\": \"" + digest + "\"}";
    std::string why;
    // The control for the table: the same entry and record are accepted here, so the rows below
    // fail for what they change.
    ASSERT_TRUE(ar::parse_trust_state(state_file(entry, "", record), &back, &why)) << why;
    // The rows break one thing each: a byte order mark in front, a key listed twice, an empty or
    // malformed list of namers, a revoked entry with the learned entry's field, version 0, a
    // digest that is not one, a part left out or added. The last four do the same in the earlier
    // format, where a version of 9 needs a real digest and a negative one is refused.
    const std::vector<std::string> hostile = {
        "",
        "\xEF\xBB\xBF" + state_file(entry, "", record),
        state_file(entry + ", " + entry, "", ""),
        state_file("{\"key\": \"" + k1 + "\", \"named_by\": []}", "", ""),
        state_file("{\"key\": \"" + k1 + "\", \"named_by\": [\"someone\"]}", "", ""),
        state_file("{\"key\": \"k\", \"named_by\": [\"" + k2 + "\"]}", "", ""),
        state_file("", "{\"key\": \"" + k1 + "\", \"named_by\": [\"" + k2 + "\"]}", ""),
        state_file("", "", record + ", " + record),
        state_file("", "",
                   "{\"key\": \"" + k1 + "\", \"version\": 0, \"sha256\": \"" + digest + "\"}"),
        state_file("", "", "{\"key\": \"" + k1 + "\", \"version\": 3, \"sha256\": \"x\"}"),
        "{\"learned\": [], \"revoked\": []}",
        "{\"learned\": [], \"revoked\": [], \"signed\": [], \"more\": 1}",
        "{\"highest_version\": 9, \"highest_sha256\": \"x\", \"learned_keys\": "
        "[], "
        "\"revoked_keys\": []}",
        "{\"highest_version\": -1, \"highest_sha256\": \"\", \"learned_keys\": "
        "[], "
        "\"revoked_keys\": []}",
        "{\"highest_version\": 0, \"highest_sha256\": \"\", \"learned_keys\": "
        "[\"k\"], "
        "\"revoked_keys\": []}",
        "{\"highest_version\": 0, \"highest_sha256\": \"\", \"learned_keys\": "
        "[]}",
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text);
        // Only the refusal is checked; what `back` holds after a failed read is not relied on.
        EXPECT_FALSE(ar::parse_trust_state(text, &back, &why));
    }
}
