#include "core/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// Writes the whole state to a new file and renames it over the journal.
int rewrite(state_journal &j) {
    if (!j.unread_file.empty()) {
        if (!move_aside(j.unread_file)) return -1;
        j.unread_file.clear();
    }
    std::string text = std::string(header_v2) + "\n";
    for (const auto &[key, reg] : j.store->entries) append_checked(&text, put_record(reg));
    if (fs_make_dirs(j.dir) != 0) return -1;
    std::string why;
    if (!fs_path_is_private_dir(j.dir, &why)) {
        log_msg(LOG_ERROR, "the state directory %s is not used: %s",
                log_quote(j.dir, 300).c_str(), why.c_str());
        errno = EPERM;
        return -1;
    }
    int fd = -1;
    if (fs_replace_file(j.dir, "registrations", text, 0644, &fd) != 0) return -1;
    if (j.fd >= 0) close(j.fd);
    j.fd = fd;
    j.file_bytes = j.compacted_bytes = text.size();
    j.bytes_written += text.size();
    return 0;
}

// Appends a record for each changed registration, with one sync.
int append_changes(state_journal &j) {
    std::string text;
    for (const registration_key &key : j.store->changed) {
        auto it = j.store->entries.find(key);
        append_checked(&text, it == j.store->entries.end() ? remove_record(key) : put_record(it->second));
    }
    fs_kill_point("an append to the registrations journal");
    bool appended = fs_write_all(j.fd, text.data(), text.size()) == 0;
    if (appended) fs_kill_point("the sync of an append to the registrations journal");
    if (!appended || fdatasync(j.fd) != 0) {
        int err = errno;
        close(j.fd);  // what reached the file may end in a cut record
        j.fd = -1;
        errno = err;
        return -1;
    }
    j.file_bytes += text.size();
    j.bytes_written += text.size();
    return 0;
}

int write_changes(state_journal &j) {
    bool whole = j.fd < 0;
    uint64_t marked = j.store->changes_marked;  // every one of them is in `changed`
    if (whole ? rewrite(j) != 0 : append_changes(j) != 0) return -1;
    log_msg(LOG_INFO,
            "registrations durable: %llu change(s) since start (%zu record(s) %s with one sync)",
            static_cast<unsigned long long>(marked), j.store->changed.size(),
            whole ? "written in a rewrite" : "appended");
    j.store->changed.clear();
    if (j.file_bytes > std::max(2 * j.compacted_bytes, j.compacted_bytes + compact_slack_bytes)) {
        size_t before = j.file_bytes;
        if (rewrite(j) == 0)
            log_msg(LOG_DEBUG, "registrations journal compacted from %zu to %zu bytes", before,
                    size_t(j.file_bytes));
        // Else the journal as it is stays good, and is appended to.
    }
    return 0;
}

void on_write_due(void *user_data) {
    state_journal &j = *static_cast<state_journal *>(user_data);
    j.timer = 0;
    if (j.store->changed.empty()) return;
    if (write_changes(j) == 0) {
        if (j.retry_ms != 0)
            log_msg(LOG_INFO, "the registrations are durable again in %s",
                    store_file_path(j.dir).c_str());
        j.retry_ms = 0;
        return;
    }
    j.retry_ms = j.retry_ms == 0 ? retry_first_ms : std::min(j.retry_ms * 2, retry_cap_ms);
    log_msg(LOG_WARNING,
            "cannot write the registrations to %s: %s; %zu registration(s) not yet durable, "
            "kept in memory, next try in %u ms",
            store_file_path(j.dir).c_str(), strerror(errno), j.store->changed.size(), j.retry_ms);
    j.timer = ab_loop_add_timeout(j.retry_ms, on_write_due, &j);
    if (j.timer < 0) j.timer = 0;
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
    if (j.timer != 0 || j.store == nullptr || j.store->changed.empty()) return;
    j.timer = ab_loop_add_timeout(group_commit_ms, on_write_due, &j);
    if (j.timer > 0) return;
    j.timer = 0;
    journal_write_now(j);  // no timer: at once rather than never
}

int journal_write_now(state_journal &j) {
    if (j.timer != 0) ab_loop_cancel_timeout(j.timer);
    j.timer = 0;
    if (j.store == nullptr || j.store->changed.empty()) return 0;
    if (write_changes(j) == 0) return 0;
    log_msg(LOG_WARNING, "cannot write the registrations to %s: %s; %zu registration(s) not durable",
            store_file_path(j.dir).c_str(), strerror(errno), j.store->changed.size());
    return -1;
}

}  // namespace ab_server
