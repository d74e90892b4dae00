// Fuzz target: the server's reading of a content source and its staging
// into the storage area. The input lays out one version of a bundle in a
// private temporary source (directories, files with arbitrary modes, links
// with arbitrary targets, FIFOs, and a manifest, good or not); next to it
// lie a file outside the source and another bundle's version, each holding
// a marker. The server then picks the newest usable version and stages it
// under a private /var. Whatever the tree: a version staged holds only
// directories of mode 0755, regular files of mode 0644 or 0755 and links
// that stay inside it, none of the markers, and nothing else is left in
// the asset directory; a refused version leaves no copy behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/content_rules.h"
#include "finding.h"
#include "fuzz_private_var.h"
#include "fuzz_script.h"
#include "sources/local_source.h"
#include "base/log.h"
#include "private_var.h"
#include "storage/staging.h"

namespace {

namespace server = ab_server;
namespace fs = std::filesystem;

const char marker[] = "MARKER-OUTSIDE-THE-VERSION";
const char asset_dir[] = "/var/asset_bundle/tree";
std::string temp_dir, source_dir;

enum entry_kind : uint8_t { DIRECTORY, FILE, LINK, FIFO, MANIFEST, KINDS };

// Targets a link may take besides the input's own text.
std::vector<std::string> hostile_targets() {
    return {"../../outside", "../../outside/secret", temp_dir + "/outside/secret",
            "../../other/1.0/secret", "..", ".", "/", "/proc/self/environ", "a/../../1.0/b"};
}

std::string component(fuzz_script::reader &in) {
    std::string name = in.text(12);
    for (char &c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "n";
    return name;
}

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file of the layout. The layout's own links and FIFOs may already
// bear the name: a link is never followed (it may lead anywhere on the host,
// and this runs as root) and a FIFO is never waited on; the entry then stays
// what it is.
void write_entry(const std::string &path, std::string text, int how, mode_t mode) {
    // The marker stands for what lies outside the version: a file of the
    // version never holds it (libFuzzer soon learns it from the comparison),
    // so that finding it in a staged file means it came from outside.
    for (size_t at; (at = text.find(marker)) != std::string::npos;) text.erase(at, 1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | how,
                        0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        FUZZ_REQUIRE(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
                     "the layout cannot be written");
        fchmod(fd, mode);
    }
    close(fd);
}

void lay_out(fuzz_script::reader &in, const std::string &version_dir) {
    std::vector<std::string> dirs{version_dir};
    const std::vector<std::string> targets = hostile_targets();
    while (!in.done() && dirs.size() < 40) {
        const uint8_t kind = in.byte() % KINDS;
        const std::string parent = dirs[in.byte() % dirs.size()];
        const mode_t mode = in.u16() & 07777;
        if (kind == MANIFEST) {
            std::string text = "content_version: 1.0\ntype_version: 1\ntype_id: t\n";
            if (in.byte() & 1) text = in.text(200);
            write_entry(version_dir + "/asset_bundle.mf", text, O_TRUNC, 0644);
            continue;
        }
        const std::string path = parent + "/" + component(in);
        switch (kind) {
        case DIRECTORY:
            if (mkdir(path.c_str(), 0755) == 0) {
                dirs.push_back(path);
                chmod(path.c_str(), mode | 0700);  // the layout itself must stay writable
            }
            break;
        case FILE: write_entry(path, in.text(300), O_EXCL, mode); break;
        case LINK: {
            const uint8_t pick = in.byte();
            std::string target = in.text(100);
            if (pick % 2 == 0) target = targets[pick / 2 % targets.size()];
            symlink(target.c_str(), path.c_str());
            break;
        }
        case FIFO: mkfifo(path.c_str(), mode & 0777); break;
        }
    }
}

void check_staged(const fs::path &version) {
    const int version_fd = open(version.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_REQUIRE(version_fd >= 0, "the staged version cannot be opened");
    for (auto it = fs::recursive_directory_iterator(version); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st;
        FUZZ_REQUIRE(lstat(it->path().c_str(), &st) == 0, "a staged entry vanished");
        const mode_t mode = st.st_mode & 07777;
        const std::string relative = fs::relative(it->path(), version).string();
        if (S_ISDIR(st.st_mode)) {
            FUZZ_REQUIRE(mode == 0755, "a staged directory of mode " + std::to_string(mode));
        } else if (S_ISREG(st.st_mode)) {
            FUZZ_REQUIRE(mode == 0644 || mode == 0755, "a staged file of mode " + std::to_string(mode));
            FUZZ_REQUIRE(slurp(it->path()).find(marker) == std::string::npos,
                         "content from outside the version was staged: " + relative);
        } else if (S_ISLNK(st.st_mode)) {
            std::string why;
            FUZZ_REQUIRE(server::content_link_stays_inside(version_fd, relative, &why),
                         "a staged link leads out: " + relative + ": " + why);
        } else {
            report_finding(__FILE__, __LINE__, "a staged entry of another kind: " + relative);
        }
    }
    close(version_fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enter_private_var_or_exit();
    // The source lies in the private /var too: a tmpfs, where laying out a
    // tree costs a fraction of what it costs on a disk.
    temp_dir = test_support::make_temp_dir("source-tree-fuzz", "/var");
    std::atexit([] { test_support::remove_tree(temp_dir); });
    source_dir = temp_dir + "/source";
    test_support::write_file(temp_dir + "/outside/secret", marker);
    test_support::write_file(source_dir + "/other/1.0/secret", marker);
    server::log_set_level(server::LOG_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static server::log_budget budget;
    server::log_charge charge(&budget);
    fuzz_script::reader in(data, size);
    const std::string bundle_dir = source_dir + "/tree";
    fs::remove_all(bundle_dir);
    fs::remove_all("/var/asset_bundle");
    fs::create_directories(bundle_dir + "/1.0");
    fs::create_directories(std::string(asset_dir) + "/versions");
    lay_out(in, bundle_dir + "/1.0");

    server::source_version found;
    if (!server::newest_source_version(source_dir, "tree", 1, &found)) return 0;
    FUZZ_REQUIRE(found.content_version == "1.0", "a version the source does not hold");
    server::content_limits limits;
    limits.max_depth = 8;
    limits.max_entries = 64;
    limits.max_bytes = limits.max_stored_bytes = 64 * 1024;
    const int staged = server::stage_version(asset_dir, found.content_version, found.dir, limits);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(asset_dir))
        if (entry.path().filename() != "versions") left.push_back(entry.path().filename());
    FUZZ_REQUIRE(left.empty(), "staging left " + (left.empty() ? "" : left[0]) + " behind");
    const fs::path version = fs::path(asset_dir) / "versions" / "1.0";
    if (staged != 0) {
        FUZZ_REQUIRE(!fs::exists(fs::symlink_status(version)), "a refused version was staged");
        return 0;
    }
    check_staged(version);
    return 0;
}
