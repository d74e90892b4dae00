#include "base/process_identity.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tuple>

namespace ab_server {

bool operator<(const process_key &a, const process_key &b) {
    return std::tie(a.pid, a.start_time) < std::tie(b.pid, b.start_time);
}

bool operator==(const process_key &a, const process_key &b) {
    return a.pid == b.pid && a.start_time == b.start_time;
}

namespace {

// Reads the state (field 3) and the start time (field 22) of the process.
bool read_process_stat(pid_t pid, char *state, uint64_t *start_time) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // The command name (field 2) may hold spaces and ")": the fields after
    // it start behind the last ")".
    char *p = strrchr(text, ')');
    if (p == nullptr) return false;
    ++p;
    while (*p == ' ') ++p;
    *state = *p;
    // Fields 3 to 21 come before the start time.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return false;
    }
    while (*p == ' ') ++p;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (errno != 0 || end == p) return false;
    *start_time = value;
    return true;
}

}  // namespace

bool read_process_start_time(pid_t pid, uint64_t *start_time) {
    char state = 0;
    return read_process_stat(pid, &state, start_time);
}

bool process_is_alive(const process_key &proc) {
    uint64_t start = 0;
    char state = 0;
    // A zombie has ended: only its parent has not collected it yet.
    return read_process_stat(proc.pid, &state, &start) && start == proc.start_time &&
           state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace ab_server
