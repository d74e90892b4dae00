// Tests that touch the fixed storage paths under /var run in a private mount
// namespace with a fresh tmpfs over /var, so the host's /var is never seen or
// changed. The process enters it before any thread starts.
#ifndef ASSET_BUNDLE_TESTS_PRIVATE_VAR_H
#define ASSET_BUNDLE_TESTS_PRIVATE_VAR_H

#include <string>

namespace test_support {

// Enters a new mount namespace (as root directly, otherwise inside a new user
// namespace that maps the caller to root), makes every mount private and
// mounts an empty tmpfs over /var. Returns false with a message in *error
// when any step fails; the caller must then fail, never use the host's /var.
bool enter_private_var(std::string *error);

// A fresh directory under `parent` for sockets and scratch files, removed by the
// caller (remove_tree).
std::string make_temp_dir(const char *prefix, const char *parent = "/tmp");
void remove_tree(const std::string &path);

// Writes `text` to `path`, creating missing parent directories.
void write_file(const std::string &path, const std::string &text);

}  // namespace test_support

#endif
