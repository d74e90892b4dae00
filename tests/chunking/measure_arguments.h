// What the measurements of tests/chunking share: a fatal error, said with
// the program's name, and a count read from the command line.
#ifndef ASSET_BUNDLE_TESTS_CHUNKING_MEASURE_ARGUMENTS_H
#define ASSET_BUNDLE_TESTS_CHUNKING_MEASURE_ARGUMENTS_H

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace measure {

// Ends the measurement with exit status 2: it could not be made.
[[noreturn]] inline void die(const std::string &what) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    exit(2);
}

// The option `name`'s value `text`, a number from `low` to `high`.
inline uint64_t parse_count(const char *text, uint64_t low, uint64_t high, const char *name) {
    char *end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (*end != '\0' || value < low || value > high)
        die(std::string(name) + " takes a number from " + std::to_string(low) + " to " +
            std::to_string(high));
    return value;
}

}  // namespace measure

#endif
