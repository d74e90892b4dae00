// The registrations' journal in the state directory (STATE_DIR/registrations),
// which keeps them across restarts of the server.
//
// Changes are appended as records and written together: a change only marks
// its registration, and a short timer later appends one record per marked
// registration with a single write and a single sync (group commit), so a
// burst of registrations costs one sync, never one per packet. The loop
// makes the records; a thread of the journal's own writes and syncs them. When the file
// has grown well past the state it holds it is compacted: the whole state is
// written to a temporary file, synced and renamed over it. A failed write
// keeps the registrations in memory, logs a warning with the number not yet
// durable and is retried with backoff; the retry rewrites the whole file, so
// a record cut short by the failure is never followed by others.
//
// Format (text, one record per line):
//   asset_bundle_api_server registrations 2
//   + PID START_TIME UID TYPE_VERSION OPAQUE_VALUE =NAME =CONTENT_VERSION #CHECK
//   - PID START_TIME =NAME #CHECK
// "+" adds or replaces the registration of (PID START_TIME, NAME), "-"
// removes it. Texts follow "=" with the bytes up to 0x20, "%", 0x7F and
// above written as %HH; CHECK is the FNV-1a hash (8 hex digits) of the line
// before " #". A record that does not read or whose check differs (a line cut
// short by a crash) is skipped with a warning. Format 1 (the same fields as
// "+" without "+" and CHECK) is read too and rewritten as format 2. A file
// whose first line is neither is moved aside, never overwritten.
#ifndef ASSET_BUNDLE_SERVER_STATE_FILE_H
#define ASSET_BUNDLE_SERVER_STATE_FILE_H

#include <cstdint>
#include <string>

#include "base/jobs.h"
#include "core/registrations.h"

namespace ab_server {

// The journal, on the loop's thread; its writes are done by `writer`.
struct state_journal {
    std::string dir;
    registration_store *store = nullptr;
    // The thread of the writes and syncs, reporting back on the loop; null:
    // they are done at once on the caller's thread.
    job_runner *writer = nullptr;
    bool writing = false;         // a write is with the writer
    int fd = -1;                  // open at its end; -1: the next write rewrites it whole
    uint64_t file_bytes = 0;      // its size
    uint64_t compacted_bytes = 0; // its size after the last rewrite
    std::string unread_file;      // a file with a bad header, not yet moved aside
    int timer = 0;                // the pending write (ab_loop timeout id), 0: none
    uint32_t retry_ms = 0;        // the backoff after failed writes, 0: none failed
    uint64_t bytes_written = 0;   // since the server started
};

// The file that holds the registrations: STATE_DIR/registrations.
std::string store_file_path(const std::string &state_dir);

// Reads the file into `store` (a missing file is an empty store) and keeps
// `store` as the state to write. The registrations read are marked restored
// and not changed.
void journal_open(state_journal &journal, registration_store &store, const std::string &state_dir);

// Arms the write of the changed registrations, unless one is pending.
void journal_schedule(state_journal &journal);

// Writes the changed registrations now, on this thread (at stop, once the
// writer has stopped); 0, or -1 with a warning.
int journal_write_now(state_journal &journal);

}  // namespace ab_server

#endif
