/*
 * Fills a string from a seeded xorshift generator, so equal arguments give equal bytes.
 */
#include "test_content.h"

#include <cstdint>

namespace origin_test {

std::string pattern_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Seed 0 starts at 1; xorshift never leaves 0.
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

}  // namespace origin_test
