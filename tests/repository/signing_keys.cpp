/*
 * Makes key pairs and signature files for tests through the library's own key and signing
 * functions. A failure inside is reported against the running test, which still goes on with what
 * was returned.
 */
#include "signing_keys.h"

#include <gtest/gtest.h>

#include "metadata.h"
#include "signatures.h"

namespace repository_test {

test_key make_key() {
    test_key key;
    std::string why;
    EXPECT_TRUE(ab_repository::generate_key_pair(&key.private_pem, &key.public_pem));
    EXPECT_TRUE(ab_repository::public_key_from_pem(key.public_pem, &key.hex, &why)) << why;
    return key;
}

std::string signature_file(const std::string &bytes, const std::vector<const test_key *> &keys) {
    std::vector<ab_repository::signature> signatures;
    // With no keys the result is a well-formed file without signatures.
    for (const test_key *key : keys) {
        ab_repository::signature sig;
        std::string why;
        EXPECT_TRUE(
            ab_repository::sign_message(key->private_pem, bytes, &sig.value, &sig.key, &why))
            << why;
        signatures.push_back(sig);
    }
    return ab_repository::signatures_to_json(signatures);
}

}  // namespace repository_test
