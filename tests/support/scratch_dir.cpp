/*
 * Reads a file whole through its stream buffer, byte for byte, without text conversion.
 */
#include "scratch_dir.h"

#include <fstream>
#include <sstream>

namespace test_support {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_support
