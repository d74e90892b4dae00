// Looking at files and the log lines of the code under test.
#ifndef ASSET_BUNDLE_TESTS_TEST_FILES_H
#define ASSET_BUNDLE_TESTS_TEST_FILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

std::string read_text(const std::string &path);
bool exists(const std::string &path);
std::string link_target(const std::string &path);
// Every path below `dir`, relative to it, sorted.
std::vector<std::string> list_tree(const std::string &dir);
// How often `part` occurs in `text` (a log, say).
size_t count_of(const std::string &text, const std::string &part);

// While it lives, what this process writes to stderr goes to a file of its
// own; text() is what was written so far.
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text() const;

private:
    std::string path_;
    int saved_fd_ = -1;
};

// Whether every line of the server's log `log` is one of its own lines
// (time, program name, level), so that no outside text forged one.
bool log_lines_are_whole(const std::string &log);

}  // namespace test_support

#endif
