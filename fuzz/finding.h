// How a fuzz target reports a finding: the broken expectation on stderr,
// then abort(), which libFuzzer records as a crash with its input.
#ifndef ASSET_BUNDLE_FUZZ_FINDING_H
#define ASSET_BUNDLE_FUZZ_FINDING_H

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void report_finding(const char *file, int line, const std::string &what) {
    std::fprintf(stderr, "FINDING at %s:%d: %s\n", file, line, what.c_str());
    std::abort();
}

#define FUZZ_REQUIRE(condition, what)                                            \
    do {                                                                         \
        if (!(condition)) report_finding(__FILE__, __LINE__, std::string(what)); \
    } while (0)

#endif
