/*
 * Builds the device that the measuring programs time, and runs it once per measurement. set_up()
 * comes first, since the other methods use its directories, key and certificates; publish() then
 * signs SCRATCH/source into the repository that an origin serves. Each start() begins with empty
 * storage, so start() and stop() can be repeated for independent runs, and tear_down() comes last.
 */
#include "measured_device.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "private_var.h"
#include "publisher.h"

namespace measure {

double seconds_since(clock_type::time_point start) {
    // The steady clock ignores changes of wall time; 1500 ms gives 1.5.
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

int fail(const char *program, const std::string &what) {
    fprintf(stderr, "%s: %s\n", program, what.c_str());
    return 1;
}

bool measured_device::set_up(const std::string &name, std::string *why) {
    // Must succeed before anything else: start() deletes fixed paths under /var, which have to be
    // the private ones.
    if (!test_support::enter_private_var(why)) return false;
    // A caller that measures another binary sets server_path before set_up().
    if (server_path.empty()) server_path = ASSET_BUNDLE_SERVER_PATH;
    scratch = test_support::make_temp_dir(name.c_str());
    runtime = test_support::make_temp_dir((name + "-run").c_str());
    repo = scratch + "/repo";
    setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("ASSET_BUNDLE_TIME_SCALE", "0.02", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    if (!ab_publish::make_key_pair(scratch + "/publisher", why)) return false;
    // Only the public half goes into the directory that start() passes as --trusted-keys.
    test_support::write_file(scratch + "/keys/publisher.pub",
                             e2e::read_text(scratch + "/publisher.pub"));
    return origin_test::make_test_certificates(scratch, "origin", &certificates, why);
}

void measured_device::tear_down() {
    test_support::remove_tree(scratch);
    test_support::remove_tree(runtime);
}

bool measured_device::publish(std::string *why, uint32_t format) {
    ab_publish::publish_report report;
    ab_publish::signing_options options{scratch + "/publisher.key", repo, time(nullptr), 30};
    options.format = format;
    return ab_publish::publish(options, scratch + "/source", &report, why);
}

bool measured_device::start(const std::string &url, const std::vector<std::string> &extra) {
    system("rm -rf /var/asset_bundle /var/lib/measure-state");
    // Callers wait for text in this log, and a line left by an earlier run would end their wait at
    // once.
    unlink((scratch + "/server.log").c_str());
    std::vector<std::string> argv = {server_path,
                                     "--config",
                                     "/dev/null",
                                     "--source",
                                     url,
                                     "--ca-file",
                                     certificates.ca_file,
                                     "--trusted-keys",
                                     scratch + "/keys",
                                     "--state-dir",
                                     "/var/lib/measure-state"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!server.start(argv, scratch + "/server.log", scratch)) {
        fprintf(stderr, "%s\n", server.why().c_str());
        return false;
    }
    app = e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, scratch + "/client.log", true);
    // Registers only once the client has printed its ready line.
    return e2e::wait_line(app, "ready", nullptr) &&
           e2e::ask(app, "register demo 1 - 1", "register") == "register 0";
}

void measured_device::stop() {
    e2e::stop(app, SIGKILL);
    server.stop();
}

}  // namespace measure
