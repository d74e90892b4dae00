// A certificate authority and a server certificate for 127.0.0.1, made with
// the openssl command for one test and valid for two days.
#ifndef ASSET_BUNDLE_TESTS_ORIGIN_TEST_CERTIFICATES_H
#define ASSET_BUNDLE_TESTS_ORIGIN_TEST_CERTIFICATES_H

#include <string>

namespace origin_test {

struct test_certificates {
    std::string ca_file;      // what a client trusts
    std::string server_cert;  // signed by that CA, subjectAltName IP:127.0.0.1
    std::string server_key;
};

// Makes the files in `dir` (named by `name`, so one dir can hold several
// authorities); false, with the openssl log in *why, when a step fails.
bool make_test_certificates(const std::string &dir, const std::string &name, test_certificates *out,
                            std::string *why);

}  // namespace origin_test

#endif
