/*
 * Creates one key pair per scenario and signs with it by calling the publisher code inside the
 * test process, so this publishing starts no victim. make() has to succeed first, because
 * publish() reads the key_file it sets.
 */
#include "repository_fixture.h"

#include <sys/stat.h>
#include <time.h>

#include "private_var.h"
#include "signatures.h"
#include "test_files.h"

namespace power_cut {

bool publisher_keys::make(const std::string &dir, std::string *why) {
    std::string prefix = dir + "/publisher";
    key_file = prefix + ".key";
    keys_dir = dir + "/keys";
    if (!ab_publish::make_key_pair(prefix, why)) return false;
    std::string pem = test_support::read_text(prefix + ".pub");
    test_support::write_file(keys_dir + "/publisher.pub", pem);
    // Derived from the same PEM as keys_dir's copy, so both name one key.
    return ab_repository::public_key_from_pem(pem, &key_hex, why);
}

bool publisher_keys::publish(const std::string &source, const std::string &out, unsigned format,
                             std::string *why) const {
    ab_publish::signing_options options;
    options.key_file = key_file;
    options.out_dir = out;
    options.now = time(nullptr);
    options.format = format;
    ab_publish::publish_report report;
    return ab_publish::publish(options, source, &report, why);
}

}  // namespace power_cut
