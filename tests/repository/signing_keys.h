// Ed25519 key pairs made for a test, and metadata signed with them.
#ifndef ASSET_BUNDLE_TESTS_REPOSITORY_SIGNING_KEYS_H
#define ASSET_BUNDLE_TESTS_REPOSITORY_SIGNING_KEYS_H

#include <string>
#include <vector>

namespace repository_test {

struct test_key {
    std::string private_pem;
    std::string public_pem;
    std::string hex;  // the public key as metadata names it
};

test_key make_key();

// The signature file for `bytes` signed by each of `keys`.
std::string signature_file(const std::string &bytes, const std::vector<const test_key *> &keys);

}  // namespace repository_test

#endif
