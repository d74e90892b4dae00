// Fuzz target: the server's reading of its own state file (the registrations
// journal). The input is the file itself, or (first byte odd) lines that the
// target turns into checked records of format 2 (each a text, then a byte:
// odd when the line is cut short), so that the fuzzer reaches the record
// parser past the check. Whatever the file holds, reading it must
// not fail; every registration read must be well-formed; and what was read,
// written back by the server, must read back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "finding.h"
#include "fuzz_script.h"
#include "base/log.h"
#include "base/names.h"
#include "core/state_file.h"

namespace {

namespace server = ab_server;

std::string state_dir;

// FNV-1a over the record, as the journal's format defines its check.
std::string checked(const std::string &record) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : record) hash = (hash ^ c) * 16777619u;
    char check[12];
    std::snprintf(check, sizeof check, " #%08x", hash);
    return record + check;
}

std::string file_from(fuzz_script::reader &in) {
    if ((in.byte() & 1) == 0) return in.rest();
    std::string text = "asset_bundle_api_server registrations 2\n";
    while (!in.done()) {
        std::string record = in.text(400);
        for (char &c : record)
            if (c == '\n') c = ' ';
        text += checked(record);
        if ((in.byte() & 1) == 0) text += '\n';  // else cut short
    }
    return text;
}

void clear_state_dir() {
    for (const auto &entry : std::filesystem::directory_iterator(state_dir))
        std::filesystem::remove_all(entry.path());
}

void close_journal(server::state_journal &journal) {
    if (journal.fd >= 0) close(journal.fd);
    journal.fd = -1;
}

bool same(const server::registration &a, const server::registration &b) {
    return a.proc == b.proc && a.uid == b.uid && a.bundle_name == b.bundle_name &&
           a.content_version == b.content_version && a.type_version == b.type_version &&
           a.opaque_value == b.opaque_value && a.restored == b.restored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char templ[] = "/tmp/state-file-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    state_dir = templ;
    std::atexit([] { std::filesystem::remove_all(state_dir); });
    server::log_set_level(server::LOG_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The server's log lines, charged to one budget: after a burst, a few a second.
    static server::log_budget budget;
    server::log_charge charge(&budget);
    fuzz_script::reader in(data, size);
    clear_state_dir();
    {
        std::ofstream out(server::store_file_path(state_dir), std::ios::binary);
        out << file_from(in);
    }
    server::state_journal first;
    server::registration_store read;
    server::journal_open(first, read, state_dir);
    for (const auto &[key, reg] : read.entries) {
        FUZZ_REQUIRE(key.first == reg.proc && key.second == reg.bundle_name,
                     "a registration under another key");
        FUZZ_REQUIRE(server::is_valid_bundle_name(reg.bundle_name, nullptr),
                     "a registration with an invalid name");
        FUZZ_REQUIRE(reg.restored && reg.proc.pid > 0, "a registration read as not restored");
    }
    FUZZ_REQUIRE(read.changed.empty(), "reading changed registrations");
    if (!read.entries.empty()) {
        // Everything read is written again as a whole, then read back.
        for (const auto &entry : read.entries) read.changed.insert(entry.first);
        close_journal(first);
        FUZZ_REQUIRE(server::journal_write_now(first) == 0,
                     "the registrations read cannot be written");
        server::state_journal second;
        server::registration_store again;
        server::journal_open(second, again, state_dir);
        FUZZ_REQUIRE(second.fd >= 0, "the file written does not read as a clean format 2 file");
        FUZZ_REQUIRE(again.entries.size() == read.entries.size(), "registrations lost or added");
        for (auto a = read.entries.begin(), b = again.entries.begin(); a != read.entries.end();
             ++a, ++b)
            FUZZ_REQUIRE(a->first == b->first && same(a->second, b->second),
                         "a registration reads back otherwise: " + a->second.bundle_name);
        close_journal(second);
    }
    close_journal(first);
    return 0;
}
