// worst_moment: the worst moment for the registrations, at full size, as a
// command of its own (the end-to-end tests run a short form).
//   worst_moment [--processes N] [--registrations N] [--due N] [--runs N]
//                [--time-scale X]
// Prints the figures of each run; exits 0 when every run got every
// registration back.
#include <stdio.h>
#include <string.h>

#include <string>

#include "private_var.h"
#include "worst_moment.h"

int main(int argc, char **argv) {
    e2e::worst_moment_options options;
    options.server_path = ASSET_BUNDLE_SERVER_PATH;
    options.client_path = ASSET_BUNDLE_E2E_CLIENT_PATH;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--processes") options.processes = std::stoi(value);
        else if (key == "--registrations") options.registrations = std::stoi(value);
        else if (key == "--due") options.due = std::stoi(value);
        else if (key == "--runs") runs = std::stoi(value);
        else if (key == "--time-scale") options.time_scale = value;
        else {
            fprintf(stderr, "usage: worst_moment [--processes N] [--registrations N] [--due N] "
                            "[--runs N] [--time-scale X]\n");
            return 2;
        }
    }
    std::string error;
    if (!test_support::enter_private_var(&error)) {
        fprintf(stderr, "worst_moment: %s\n", error.c_str());
        return 1;
    }
    printf("%d processes x %d registrations, %d with new content each, ASSET_BUNDLE_TIME_SCALE=%s\n",
           options.processes, options.registrations, options.due, options.time_scale.c_str());
    int failed = 0;
    for (int run = 1; run <= runs; ++run) {
        e2e::worst_moment_result result = e2e::run_worst_moment(options);
        printf("run %d: %s\n", run, e2e::describe(result).c_str());
        fflush(stdout);
        if (!result.ok) ++failed;
    }
    return failed == 0 ? 0 : 1;
}
