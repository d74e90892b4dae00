// The long form of the power cuts: N cuts per scenario and filesystem at
// moments drawn from seeds, each seed printed with what its cut found.
//
//   power_cut [--cuts N] [--scenario NAME]... [--fs ext4|xfs]... [--seed S] [--work DIR]
//   power_cut --list       the scenarios' names
//   power_cut --count-syncs [--scenario NAME]... [--fs ext4|xfs]...
//                          a run of each without a cut, its syncs counted
//                          with strace against the work it did
//
// Without --scenario or --fs: all of them. Seeds are S+1 ... S+N (S drawn
// from the clock unless given), so a cut is made again with --seed and
// --cuts 1. Exit status 1 when any cut found a violation or could not be
// made; 2 for a usage error.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cut_runner.h"
#include "private_var.h"
#include "scenarios.h"
#include "sync_count.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: power_cut [--cuts N] [--scenario NAME]... [--fs ext4|xfs]... [--seed S] "
            "[--work DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace power_cut;
    unsigned long cuts = 10;
    std::vector<std::string> names;
    std::vector<fs_kind> kinds;
    uint64_t base = std::random_device{}() ^ uint64_t(time(nullptr));
    base %= 1000000000;
    std::string work;
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const std::string &name : scenario_names()) printf("%s\n", name.c_str());
        return 0;
    }
    bool count = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--count-syncs") {
            count = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        fs_kind kind;
        if (option == "--cuts")
            cuts = strtoul(value.c_str(), nullptr, 10);
        else if (option == "--scenario" && make_scenario(value))
            names.push_back(value);
        else if (option == "--fs" && fs_from_name(value, &kind))
            kinds.push_back(kind);
        else if (option == "--seed")
            base = strtoull(value.c_str(), nullptr, 10);
        else if (option == "--work")
            work = value;
        else
            return usage();
    }
    if (names.empty()) names = scenario_names();
    if (kinds.empty()) kinds = {fs_kind::ext4, fs_kind::xfs};
    std::string error;
    if (!test_support::enter_private_var(&error)) {
        fprintf(stderr, "power_cut: %s\n", error.c_str());
        return 1;
    }
    bool owned = work.empty();
    if (owned) work = test_support::make_temp_dir("power-cut");
    std::error_code made;
    std::filesystem::create_directories(work, made);
    // Sockets (the server's readiness) take absolute paths only.
    if (char *absolute = realpath(work.c_str(), nullptr)) {
        work = absolute;
        free(absolute);
    }
    printf("power cuts: %lu per scenario, seeds %llu to %llu, in %s\n", cuts,
           static_cast<unsigned long long>(base + 1),
           static_cast<unsigned long long>(base + cuts), work.c_str());
    fflush(stdout);
    int status = 0;
    for (fs_kind kind : kinds) {
        std::string why = cuts_unavailable(kind);
        if (!why.empty()) {
            printf("%s: skipped: %s\n", fs_name(kind), why.c_str());
            continue;
        }
        for (const std::string &name : names) {
            std::unique_ptr<scenario> s = make_scenario(name);
            cut_runner runner(*s, kind, built_programs(), work);
            cut_outcome first;
            std::string label = name + " on " + fs_name(kind);
            if (!runner.set_up(&first, &why)) {
                printf("%s: cannot set up: %s\n", label.c_str(), why.c_str());
                status = 1;
                continue;
            }
            if (count) {
                std::string trace = work + "/" + name + "-" + fs_name(kind) + ".trace", log;
                if (access("/usr/bin/strace", X_OK) != 0) {
                    printf("counting syncs needs strace (apt-get install strace)\n");
                    return 1;
                }
                if (!runner.traced_run(trace, &log, &why)) {
                    printf("%s: cannot count syncs: %s\n", label.c_str(), why.c_str());
                    status = 1;
                } else {
                    printf("%s: %s\n", label.c_str(),
                           describe_syncs(count_syncs(trace), log).c_str());
                }
                fflush(stdout);
                continue;
            }
            unsigned long bad = first.ok() ? 0 : 1;
            printf("%s: %llu flushes in a run; %s\n", label.c_str(),
                   static_cast<unsigned long long>(runner.stats().flushes),
                   first.describe().c_str());
            for (unsigned long n = 1; n <= cuts; ++n) {
                cut_outcome outcome = runner.cut_at_seed(base + n);
                if (!outcome.ok()) ++bad;
                printf("%s: %s\n", label.c_str(), outcome.describe().c_str());
                fflush(stdout);
            }
            printf("%s: %lu cuts, %lu found something\n", label.c_str(), cuts + 1, bad);
            fflush(stdout);
            if (bad != 0) status = 1;
        }
    }
    if (owned && status == 0) test_support::remove_tree(work);
    return status;
}
