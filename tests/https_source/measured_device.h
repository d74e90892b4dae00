// What the measuring programs of the HTTPS source share: a private /var,
// a publisher's key, test certificates, and a device made of the real
// server and one e2e test client registered for demo.
#ifndef ASSET_BUNDLE_TESTS_HTTPS_SOURCE_MEASURED_DEVICE_H
#define ASSET_BUNDLE_TESTS_HTTPS_SOURCE_MEASURED_DEVICE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "private_var.h"
#include "test_certificates.h"

namespace measure {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start);

// Prints "PROGRAM: WHAT" and returns 1, for main.
int fail(const char *program, const std::string &what);

struct measured_device {
    std::string scratch, runtime, repo;
    std::string server_path;  // "": the server of this build
    origin_test::test_certificates certificates;
    test_support::server_process server;
    e2e::child app;

    // Enters a private /var and makes the scratch and runtime directories
    // (named after `name`), the key pair and the certificates. False with
    // *why when a step fails.
    bool set_up(const std::string &name, std::string *why);
    void tear_down();

    // Publishes SCRATCH/source into the repository, in `format`.
    bool publish(std::string *why, uint32_t format = 1);
    // Starts the server on `url` (with `extra` settings) in a fresh state
    // and storage, and the client registered for demo.
    bool start(const std::string &url, const std::vector<std::string> &extra = {});
    void stop();
};

}  // namespace measure

#endif
