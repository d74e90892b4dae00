// Random bytes for the chunking tests and the measurement: random content
// neither compresses nor repeats, the hard case for finding what changed.
#ifndef ASSET_BUNDLE_TESTS_CHUNKING_RANDOM_CONTENT_H
#define ASSET_BUNDLE_TESTS_CHUNKING_RANDOM_CONTENT_H

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace chunking_test {

// `size` bytes drawn from `random`, eight at a time.
inline std::string random_bytes(std::mt19937_64 *random, uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; i += 8) {
        uint64_t word = (*random)();
        memcpy(&bytes[i], &word, size - i < 8 ? size - i : 8);
    }
    return bytes;
}

inline std::string random_bytes(uint64_t seed, uint64_t size) {
    std::mt19937_64 random(seed);
    return random_bytes(&random, size);
}

}  // namespace chunking_test

#endif
