/*
 * Looks at files, trees and logs for the tests, and captures stderr at the descriptor, so that
 * output written past stdio is caught too. Captures that nest must end in reverse order, since
 * each puts back the descriptor it found.
 */
#include "test_files.h"

#include "scratch_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace test_support {

std::string read_text(const std::string &path) { return read_file(path); }

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    // The search moves on by one character, so overlaps count: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link exists as well.
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    // A missing path and a file that is no link both give an empty string.
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> list_tree(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    // The walk's order is unspecified; sorting makes two lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

stderr_capture::stderr_capture() {
    char name[] = "/tmp/ab-stderr-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    // Text still buffered belongs to the old stderr and must leave before the switch.
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

stderr_capture::~stderr_capture() {
    // Likewise, what is buffered now goes to the capture file before the old descriptor returns.
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    unlink(path_.c_str());
}

std::string stderr_capture::text() const {
    fflush(stderr);
    return read_text(path_);
}

namespace {

// "HH:MM:SS.mmm asset_bundle_api_server LEVEL: ..."
bool is_own_line(const std::string &line) {
    const char shape[] = "00:00:00.000 ";
    for (size_t i = 0; i + 1 < sizeof shape; ++i) {
        if (i >= line.size()) return false;
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A '0' in the shape takes any digit and other characters stand for themselves, so
        // 12:34:56.789 fits, and so does 99:99:99.999.
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    std::string rest = line.substr(sizeof shape - 1);
    for (const char *level : {"error", "warning", "info", "debug"})
        if (rest.rfind(std::string("asset_bundle_api_server ") + level + ": ", 0) == 0) return true;
    return false;
}

}  // namespace

bool log_lines_are_whole(const std::string &log) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!is_own_line(line)) return false;
    // An empty log passes, as it has no line to fail.
    return true;
}

}  // namespace test_support
