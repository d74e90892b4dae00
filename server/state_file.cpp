/*
 * Turns the registration store into a text file and back. Saving builds the whole text in memory,
 * checks the state directory and then replaces the file; loading compares the first line with the
 * header, parses the lines after it and puts those that pass into the store. Both directions
 * depend on the same header, field order and escaping, so a change to one side needs the same
 * change on the other.
 */
#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fs.h"
#include "log.h"
#include "names.h"

namespace ab_server {

namespace {

// File format, one line per registration after the first:
//   asset_bundle_api_server registrations 1
//   PID START_TIME UID TYPE_VERSION OPAQUE_VALUE =NAME =CONTENT_VERSION
// The texts follow "=" with the bytes up to 0x20, "%", 0x7F and above
// written as %HH, so that a line always splits at its spaces.
const char file_header[] = "asset_bundle_api_server registrations 1";

// The leading "=" keeps an empty text visible as a field; without it parse_line would find one
// word too few. "a b%" becomes "=a%20b%25".
std::string encode_text(const std::string &text) {
    std::string out = "=";
    // Unsigned, so that byte 0xC3 prints as C3: a negative char would widen to FFFFFFC3, which the
    // buffer cuts to %FF.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == '%' || c >= 0x7F) {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool decode_text(const std::string &field, std::string *out) {
    if (field.empty() || field[0] != '=') return false;
    std::string text;
    for (size_t i = 1; i < field.size(); ++i) {
        if (field[i] != '%') {
            text += field[i];
            continue;
        }
        // Both digits must be there: in "=a%4" i is 2 and the size 4, so the field is refused,
        // while "=a%41" has size 5 and passes.
        if (i + 2 >= field.size()) return false;
        int hi = hex_value(field[i + 1]);
        int lo = hex_value(field[i + 2]);
        if (hi < 0 || lo < 0) return false;
        text += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    *out = text;
    return true;
}

bool parse_line(const std::string &line, registration *reg) {
    std::istringstream in(line);
    long long pid = 0;
    unsigned long long start = 0, uid = 0, type = 0, opaque = 0;
    std::string name, version, extra;
    if (!(in >> pid >> start >> uid >> type >> opaque >> name >> version) || (in >> extra))
        return false;
    // The numbers are read into wider types so that one too large is refused here, not cut by the
    // casts below: an opaque value of 4294967296 would become 0.
    if (pid <= 0 || pid > 0x7FFFFFFF || type > 0xFFFFFFFFull || opaque > 0xFFFFFFFFull ||
        uid > 0xFFFFFFFFull)
        return false;
    registration r;
    r.proc.pid = static_cast<pid_t>(pid);
    r.proc.start_time = start;
    r.uid = static_cast<uid_t>(uid);
    r.type_version = static_cast<uint32_t>(type);
    r.opaque_value = static_cast<uint32_t>(opaque);
    // The name is checked after decoding, since %HH can spell any byte.
    if (!decode_text(name, &r.bundle_name) || !decode_text(version, &r.content_version) ||
        !is_valid_bundle_name(r.bundle_name, nullptr))
        return false;
    *reg = r;
    return true;
}

}  // namespace

std::string store_file_path(const std::string &state_dir) { return state_dir + "/registrations"; }

int store_save(registration_store &store, const std::string &state_dir) {
    std::string text = std::string(file_header) + "\n";
    // The key is not written: store_load rebuilds it from the process and the bundle name.
    for (const auto &[key, reg] : store.entries) {
        text += std::to_string(reg.proc.pid) + " " + std::to_string(reg.proc.start_time) + " " +
                std::to_string(reg.uid) + " " + std::to_string(reg.type_version) + " " +
                std::to_string(reg.opaque_value) + " " + encode_text(reg.bundle_name) + " " +
                encode_text(reg.content_version) + "\n";
    }
    if (fs_make_dirs(state_dir) != 0) {
        log_msg(LOG_ERROR, "cannot create the state directory %s: %s",
                log_quote(state_dir, 300).c_str(), strerror(errno));
        return -1;
    }
    std::string why;
    if (!fs_path_is_private_dir(state_dir, &why)) {
        log_msg(LOG_ERROR, "the state directory %s is not used: %s",
                log_quote(state_dir, 300).c_str(), why.c_str());
        return -1;
    }
    if (fs_replace_file(state_dir, "registrations", text, 0644) != 0) {
        log_msg(LOG_ERROR, "cannot write %s: %s", log_quote(store_file_path(state_dir), 300).c_str(),
                strerror(errno));
        return -1;
    }
    // Reached only after the file is replaced; after a failure the flag keeps its value.
    store.dirty = false;
    return 0;
}

int store_load(registration_store &store, const std::string &state_dir) {
    std::string path = store_file_path(state_dir);
    std::ifstream in(path);
    if (!in) {
        // The stream does not say why it failed to open, so access() tells a missing file, which
        // is an empty store, from one that cannot be read.
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
        log_msg(LOG_ERROR, "cannot read %s", path.c_str());
        return -1;
    }
    std::string line;
    if (!std::getline(in, line) || line != file_header) {
        log_msg(LOG_ERROR, "%s is not a registrations file of this server; ignored", path.c_str());
        return -1;
    }
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        registration reg;
        if (!parse_line(line, &reg)) {
            log_msg(LOG_WARNING, "%s:%d: unreadable line skipped", path.c_str(), number);
            continue;
        }
        reg.restored = true;
        // Of two lines with the same process and name, the later one wins.
        store.entries[{reg.proc, reg.bundle_name}] = reg;
    }
    return 0;
}

}  // namespace ab_server
