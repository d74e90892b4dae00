// Who a process is: its pid with its start time, read from /proc, so that
// a process that got the pid of one that ended is another process.
#ifndef ASSET_BUNDLE_SERVER_PROCESS_IDENTITY_H
#define ASSET_BUNDLE_SERVER_PROCESS_IDENTITY_H

#include <sys/types.h>

#include <cstdint>

namespace ab_server {

// A process: its pid together with its start time (field 22 of
// /proc/PID/stat), so that a new process that got the pid of an old one is
// another process.
struct process_key {
    pid_t pid = 0;
    uint64_t start_time = 0;
};
bool operator<(const process_key &a, const process_key &b);
bool operator==(const process_key &a, const process_key &b);
inline int pid_of(const process_key &proc) { return static_cast<int>(proc.pid); }

// The start time of process `pid`; false when it does not exist.
bool read_process_start_time(pid_t pid, uint64_t *start_time);
// True when the process still runs (same pid, same start time).
bool process_is_alive(const process_key &proc);

}  // namespace ab_server

#endif
