// Content for origin tests: bytes that do not compress and that a seed
// makes again, so a test can name an object by its digest before it exists.
#ifndef ASSET_BUNDLE_TESTS_ORIGIN_TEST_CONTENT_H
#define ASSET_BUNDLE_TESTS_ORIGIN_TEST_CONTENT_H

#include <cstddef>
#include <string>

namespace origin_test {

// `size` pseudo-random bytes (xorshift), the same for the same seed.
std::string pattern_bytes(size_t size, unsigned seed);

}  // namespace origin_test

#endif
