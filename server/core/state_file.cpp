#include "core/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "asset_bundle/linux_platform.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/percent_text.h"

namespace ab_server {

namespace {

const char header_prefix[] = "asset_bundle_api_server registrations ";
const char header_v1[] = "asset_bundle_api_server registrations 1";
const char header_v2[] = "asset_bundle_api_server registrations 2";

// Changes wait this long for others to share their write and sync.
constexpr uint32_t group_commit_ms = 10;
constexpr uint32_t retry_first_ms = 100;
constexpr uint32_t retry_cap_ms = 30000;
// The file is rewritten once it holds this much more than after the last
// rewrite (and at least twice as much): the bytes written stay within a
// small factor of those appended.
constexpr uint64_t compact_slack_bytes = 64 * 1024;
constexpr int bad_records_logged = 5;

std::string encode_text(const std::string &text) { return "=" + percent_encode(text); }

bool decode_text(const std::string &field, std::string *out) {
    return !field.empty() && field[0] == '=' && percent_decode(field.substr(1), out);
}

uint32_t fnv1a(const char *data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 16777619u;
    }
    return hash;
}

// Appends `record` with its check and the end of line.
void append_checked(std::string *out, const std::string &record) {
    char check[12];
    snprintf(check, sizeof check, " #%08x\n", fnv1a(record.data(), record.size()));
    *out += record;
    *out += check;
}

// The record without its check, or false when the check is missing or wrong.
bool strip_check(const std::string &line, std::string *record) {
    size_t at = line.rfind(" #");
    if (at == std::string::npos || line.size() != at + 10) return false;
    unsigned long check = 0;
    char *end = nullptr;
    check = strtoul(line.c_str() + at + 2, &end, 16);
    if (end != line.c_str() + line.size()) return false;
    if (check != fnv1a(line.data(), at)) return false;
    *record = line.substr(0, at);
    return true;
}

std::string proc_fields(const process_key &proc) {
    return std::to_string(proc.pid) + " " + std::to_string(proc.start_time);
}

std::string put_record(const registration &reg) {
    return "+ " + proc_fields(reg.proc) + " " + std::to_string(reg.uid) + " " +
           std::to_string(reg.type_version) + " " + std::to_string(reg.opaque_value) + " " +
           encode_text(reg.bundle_name) + " " + encode_text(reg.content_version);
}

std::string remove_record(const registration_key &key) {
    return "- " + proc_fields(key.first) + " " + encode_text(key.second);
}

bool read_proc(std::istringstream &in, process_key *proc) {
    long long pid = 0;
    unsigned long long start = 0;
    if (!(in >> pid >> start) || pid <= 0 || pid > 0x7FFFFFFF) return false;
    proc->pid = static_cast<pid_t>(pid);
    proc->start_time = start;
    return true;
}

bool read_name(std::istringstream &in, std::string *name) {
    std::string field;
    return (in >> field) && decode_text(field, name) && is_valid_bundle_name(*name, nullptr);
}

// The fields of a registration: "PID START UID TYPE OPAQUE =NAME =VERSION".
bool parse_registration(const std::string &fields, registration *reg) {
    std::istringstream in(fields);
    unsigned long long uid = 0, type = 0, opaque = 0;
    std::string version, extra;
    registration r;
    if (!read_proc(in, &r.proc) || !(in >> uid >> type >> opaque) || !read_name(in, &r.bundle_name) ||
        !(in >> version) || !decode_text(version, &r.content_version) || (in >> extra))
        return false;
    if (type > 0xFFFFFFFFull || opaque > 0xFFFFFFFFull || uid > 0xFFFFFFFFull) return false;
    r.uid = static_cast<uid_t>(uid);
    r.type_version = static_cast<uint32_t>(type);
    r.opaque_value = static_cast<uint32_t>(opaque);
    *reg = r;
    return true;
}

// Applies one line of a file of `version` to the store; false when it does
// not read.
bool apply_line(registration_store &store, int version, const std::string &line) {
    registration reg;
    if (version == 1) {
        if (!parse_registration(line, &reg)) return false;
        store_put(store, reg);
        return true;
    }
    std::string record;
    if (!strip_check(line, &record) || record.size() < 2 || record[1] != ' ') return false;
    if (record[0] == '+') {
        if (!parse_registration(record.substr(2), &reg)) return false;
        store_put(store, reg);
        return true;
    }
    if (record[0] != '-') return false;
    std::istringstream in(record.substr(2));
    registration_key key;
    std::string extra;
    if (!read_proc(in, &key.first) || !read_name(in, &key.second) || (in >> extra)) return false;
    store_remove(store, key.first, key.second);
    return true;
}

// 1 or 2 for a header of this server, else 0.
int header_version(const std::string &line) {
    if (line == header_v1) return 1;
    if (line == header_v2) return 2;
    return 0;
}

// Moves a file that is not ours aside; true when done.
bool move_aside(const std::string &path) {
    std::string aside = path + ".unreadable-" + std::to_string(time(nullptr));
    for (int n = 1; access(aside.c_str(), F_OK) == 0; ++n)
        aside = path + ".unreadable-" + std::to_string(time(nullptr)) + "-" + std::to_string(n);
    if (rename(path.c_str(), aside.c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot move %s aside: %s; it is kept and no registration is written",
                path.c_str(), strerror(errno));
        return false;
    }
    log_msg(LOG_WARNING, "%s is not a registrations file of this server: moved aside to %s",
            path.c_str(), aside.c_str());
    return true;
}

// One write of the journal, made on the loop from the store and done by the
// journal's writer: the whole file (a rewrite), or records appended.
struct journal_write {
    enum class kind { rewrite, compaction, append } what = kind::append;
    std::string text;
    std::string dir;
    int fd = -1;              // the file open at its end (append, compaction)
    std::string unread_file;  // to move aside first
    std::set<registration_key> written;  // the changes it makes durable
    uint64_t marked = 0;  // the changes marked since the start, all of them with it
};

struct write_result {
    int error = 0;  // errno; 0: done
    int fd = -1;    // the file open at its end afterwards; -1: the next write rewrites it
};

// On the writer: the whole state to a new file, renamed over the journal.
write_result rewrite(const journal_write &w) {
    write_result r{0, w.fd};
    if (!w.unread_file.empty() && !move_aside(w.unread_file)) {
        r.error = EIO;
        return r;
    }
    std::string why;
    int fd = -1;
    if (fs_make_dirs(w.dir) != 0) {
        r.error = errno;
    } else if (!fs_path_is_private_dir(w.dir, &why)) {
        log_msg(LOG_ERROR, "the state directory %s is not used: %s",
                log_quote(w.dir, 300).c_str(), why.c_str());
        r.error = EPERM;
    } else if (fs_replace_file(w.dir, "registrations", w.text, 0644, &fd) != 0) {
        r.error = errno;
    }
    if (r.error != 0) return r;  // the file as it was stays, and so does its descriptor
    if (w.fd >= 0) close(w.fd);
    r.fd = fd;
    return r;
}

// On the writer: the records appended, with one sync.
write_result append(const journal_write &w) {
    fs_kill_point("an append to the registrations journal");
    bool appended = fs_write_all(w.fd, w.text.data(), w.text.size()) == 0;
    if (appended) fs_kill_point("the sync of an append to the registrations journal");
    if (appended && fdatasync(w.fd) == 0) return write_result{0, w.fd};
    write_result r{errno, -1};
    close(w.fd);  // what reached the file may end in a cut record
    return r;
}

void on_write_due(void *user_data);

void arm(state_journal &j, uint32_t ms) {
    j.timer = ab_loop_add_timeout(ms, on_write_due, &j);
    if (j.timer < 0) j.timer = 0;
}

void start_write(state_journal &j, journal_write::kind what);

// On the loop, once the write is done.
void write_done(state_journal &j, const journal_write &w, const write_result &r) {
    j.writing = false;
    j.fd = r.fd;
    registration_store &store = *j.store;
    if (r.error != 0) {
        // Not durable yet: written again, with what changed since.
        store.changed.insert(w.written.begin(), w.written.end());
        if (w.what == journal_write::kind::compaction) {
            // The journal as it is stays good, and is appended to.
            journal_schedule(j);
            return;
        }
        j.retry_ms = j.retry_ms == 0 ? retry_first_ms : std::min(j.retry_ms * 2, retry_cap_ms);
        log_msg(LOG_WARNING,
                "cannot write the registrations to %s: %s; %zu registration(s) not yet durable, "
                "kept in memory, next try in %u ms",
                store_file_path(j.dir).c_str(), strerror(r.error), store.changed.size(),
                j.retry_ms);
        if (j.timer == 0) arm(j, j.retry_ms);
        return;
    }
    if (!w.unread_file.empty()) j.unread_file.clear();
    j.bytes_written += w.text.size();
    if (w.what == journal_write::kind::append) {
        j.file_bytes += w.text.size();
    } else {
        if (w.what == journal_write::kind::compaction)
            log_msg(LOG_DEBUG, "registrations journal compacted from %zu to %zu bytes",
                    size_t(j.file_bytes), w.text.size());
        j.file_bytes = j.compacted_bytes = w.text.size();
    }
    if (w.what != journal_write::kind::compaction || !w.written.empty())
        log_msg(LOG_INFO,
                "registrations durable: %llu change(s) since start (%zu record(s) %s with one "
                "sync)",
                static_cast<unsigned long long>(w.marked), w.written.size(),
                w.what == journal_write::kind::append ? "appended" : "written in a rewrite");
    if (j.retry_ms != 0)
        log_msg(LOG_INFO, "the registrations are durable again in %s",
                store_file_path(j.dir).c_str());
    j.retry_ms = 0;
    if (j.file_bytes > std::max(2 * j.compacted_bytes, j.compacted_bytes + compact_slack_bytes))
        start_write(j, journal_write::kind::compaction);
    else
        journal_schedule(j);
}

// Makes the write of the changed registrations (with `compaction`: of the
// whole state, appended to till now) and hands it to the writer.
void start_write(state_journal &j, journal_write::kind what) {
    registration_store &store = *j.store;
    journal_write w;
    w.what = j.fd < 0 ? journal_write::kind::rewrite : what;
    w.dir = j.dir;
    w.fd = j.fd;
    w.unread_file = j.unread_file;
    if (w.what == journal_write::kind::append) {
        for (const registration_key &key : store.changed) {
            auto it = store.entries.find(key);
            append_checked(&w.text, it == store.entries.end() ? remove_record(key)
                                                              : put_record(it->second));
        }
    } else {
        w.text = std::string(header_v2) + "\n";
        for (const auto &[key, reg] : store.entries) append_checked(&w.text, put_record(reg));
    }
    w.written.swap(store.changed);
    w.marked = store.changes_marked;  // every one of them is written with it or before
    j.writing = true;
    auto write = std::make_shared<journal_write>(std::move(w));
    auto result = std::make_shared<write_result>();
    auto work = [write, result] {
        *result = write->what == journal_write::kind::append ? append(*write) : rewrite(*write);
    };
    state_journal *journal = &j;
    if (j.writer == nullptr) {
        work();
        write_done(j, *write, *result);
        return;
    }
    j.writer->submit(work, [journal, write, result] { write_done(*journal, *write, *result); });
}

void on_write_due(void *user_data) {
    state_journal &j = *static_cast<state_journal *>(user_data);
    j.timer = 0;
    // A write under way writes what changed since once it is done.
    if (j.writing || j.store->changed.empty()) return;
    start_write(j, journal_write::kind::append);
}

}  // namespace

std::string store_file_path(const std::string &state_dir) { return state_dir + "/registrations"; }

void journal_open(state_journal &j, registration_store &store, const std::string &state_dir) {
    j.dir = state_dir;
    j.store = &store;
    std::string path = store_file_path(state_dir);
    std::string text;
    if (!fs_read_file(path, &text)) {
        if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
            log_msg(LOG_ERROR, "cannot read %s: %s", path.c_str(), strerror(errno));
            j.unread_file = path;  // moved aside before anything is written
        }
        return;  // j.fd < 0: the first write makes the file
    }
    size_t eol = text.find('\n');
    int version = header_version(text.substr(0, eol));
    if (version == 0 || eol == std::string::npos) {
        if (text.compare(0, sizeof header_prefix - 1, header_prefix) == 0)
            log_msg(LOG_ERROR, "%s has a format this server does not know", path.c_str());
        if (!move_aside(path)) j.unread_file = path;
        return;
    }
    int number = 1, bad = 0;
    for (size_t at = eol + 1; at < text.size();) {
        size_t end = text.find('\n', at);
        ++number;
        // A last line without its end was cut short by a crash.
        bool ok = end != std::string::npos && apply_line(store, version, text.substr(at, end - at));
        if (!ok && ++bad <= bad_records_logged)
            log_msg(LOG_WARNING, "%s:%d: unreadable record skipped", path.c_str(), number);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (bad > bad_records_logged)
        log_msg(LOG_WARNING, "%s: %d unreadable record(s) skipped in all", path.c_str(), bad);
    for (auto &[key, reg] : store.entries) reg.restored = true;
    store.changed.clear();
    j.file_bytes = j.compacted_bytes = text.size();
    // Appended to only when every record read; else (and for format 1) the
    // first write rewrites it, so that no record follows a cut one.
    if (version == 2 && bad == 0)
        j.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

void journal_schedule(state_journal &j) {
    if (j.timer != 0 || j.writing || j.store == nullptr || j.store->changed.empty()) return;
    arm(j, group_commit_ms);
    if (j.timer == 0) start_write(j, journal_write::kind::append);  // no timer: at once
}

int journal_write_now(state_journal &j) {
    if (j.timer != 0) ab_loop_cancel_timeout(j.timer);
    j.timer = 0;
    // The writer has stopped (its write, if any, is done): the rest is
    // written here.
    j.writer = nullptr;
    j.writing = false;
    if (j.store == nullptr || j.store->changed.empty()) return 0;
    start_write(j, journal_write::kind::append);
    return j.store->changed.empty() ? 0 : -1;  // logged by write_done
}

}  // namespace ab_server
