/*
 * Checks SHA-256 hashing, object verification, hex conversion and Ed25519 signing through their
 * public functions. Each test builds its own inputs, with fresh key pairs for the signature tests,
 * so no state passes between tests. Most cases pair an accepted input with close variants that
 * must be refused.
 */
#include "digest.h"

#include <gtest/gtest.h>

#include "signatures.h"
#include "signing_keys.h"

namespace ar = ab_repository;

TEST(Digest, sha256_matches_the_published_test_vector) {
    EXPECT_EQ(ar::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, stream_in_parts_equals_one_shot_and_restarts_after_finish) {
    std::string data(3 * 1000 * 1000 + 7, '\0');
    // The shifted term changes every 512 bytes, so the data does not simply repeat every 256 bytes
    // and misplaced parts would alter the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 9));
    ar::sha256_stream stream;
    // 65521 is 64 * 1023 + 49, so no part ends on a 64-byte SHA-256 block boundary and update must
    // carry leftovers over. The 46th and last part has 51562 bytes.
    for (size_t at = 0; at < data.size(); at += 65521)
        stream.update(data.data() + at, std::min<size_t>(65521, data.size() - at));
    EXPECT_EQ(stream.bytes(), data.size());
    EXPECT_EQ(stream.finish(), ar::sha256_hex(data));
    // No reset is called here: finish itself must leave the stream ready for a new message.
    stream.update("abc", 3);
    EXPECT_EQ(stream.finish(), ar::sha256_hex("abc"));
}

TEST(Digest, object_is_refused_for_another_size_or_digest) {
    const std::string bytes = "object bytes";
    const std::string digest = ar::sha256_hex(bytes);
    std::string why;
    EXPECT_TRUE(ar::check_object(bytes, bytes.size(), digest, &why));
    EXPECT_FALSE(ar::check_object(bytes + "!", bytes.size(), digest, &why));
    EXPECT_NE(why.find("size"), std::string::npos) << why;
    std::string flipped = bytes;
    // The length stays the same, so only the digest comparison can refuse this object.
    flipped[0] ^= 1;
    EXPECT_FALSE(ar::check_object(flipped, bytes.size(), digest, &why));
    EXPECT_NE(why.find("SHA-256"), std::string::npos) << why;
}

TEST(Digest, hex_round_trip_and_malformed_hex) {
    std::string bytes;
    ASSERT_TRUE(ar::from_hex("00ff7f", &bytes));
    EXPECT_EQ(ar::to_hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
              "00ff7f");
    // In turn: odd length, a non-hex digit, uppercase, and a sign that a number parser would
    // accept.
    for (const char *bad : {"0", "0g", "FF", "-1"}) EXPECT_FALSE(ar::from_hex(bad, &bytes)) << bad;
    EXPECT_FALSE(ar::is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(ar::is_sha256_hex(std::string(63, 'a')));
    EXPECT_TRUE(ar::is_sha256_hex(std::string(64, 'a')));
}

TEST(Signatures, signature_holds_only_for_its_message_and_key) {
    repository_test::test_key signer = repository_test::make_key();
    repository_test::test_key other = repository_test::make_key();
    std::string sig, key, why;
    // ASSERT stops the test on failure, since indexing flipped[10] below needs a filled signature.
    ASSERT_TRUE(ar::sign_message(signer.private_pem, "message", &sig, &key, &why)) << why;
    EXPECT_EQ(key, signer.hex);
    EXPECT_TRUE(ar::verify_signature(signer.hex, "message", sig));
    EXPECT_FALSE(ar::verify_signature(signer.hex, "messagE", sig));
    EXPECT_FALSE(ar::verify_signature(other.hex, "message", sig));
    std::string flipped = sig;
    // Swapping in another valid digit keeps the hex well formed, so the refusal must come from the
    // signature check.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_FALSE(ar::verify_signature(signer.hex, "message", flipped));
    EXPECT_FALSE(ar::verify_signature(signer.hex, "message", sig.substr(2)));
    EXPECT_FALSE(ar::verify_signature("zz" + signer.hex.substr(2), "message", sig));
}

TEST(Signatures, public_key_file_must_hold_one_ed25519_key) {
    repository_test::test_key a = repository_test::make_key();
    repository_test::test_key b = repository_test::make_key();
    std::string key, why;
    EXPECT_TRUE(ar::public_key_from_pem(a.public_pem + "\n", &key, &why)) << why;
    // Two valid keys in one text are refused rather than the first being picked.
    EXPECT_FALSE(ar::public_key_from_pem(a.public_pem + b.public_pem, &key, &why));
    EXPECT_FALSE(ar::public_key_from_pem(a.private_pem, &key, &why));
    EXPECT_FALSE(ar::public_key_from_pem("", &key, &why));
    std::string sig;
    EXPECT_FALSE(ar::sign_message(a.public_pem, "m", &sig, &key, &why));
}
