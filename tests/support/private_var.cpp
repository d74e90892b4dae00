/*
 * Wraps the entry into the private namespace and the tests' scratch file helpers. Failing to make
 * a directory or to open a file for writing throws, while remove_tree drops its error code, as
 * destructors call it.
 */
#include "private_var.h"

#include "private_namespace.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

bool enter_private_var(std::string *error) {
    char why[4200];
    if (private_namespace::enter_private_var(why, sizeof why) == 0) return true;
    *error = why;
    return false;
}

std::string make_temp_dir(const char *prefix, const char *parent) {
    std::string templ = std::string(parent) + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X in place, so templ then holds the real path.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace test_support
