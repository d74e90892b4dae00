// A disk that can lose its power: a FUSE filesystem of one file, `disk`,
// for a loop device to sit on. Only what the filesystem above flushed
// survives a cut, as on a disk with a volatile write cache:
//
//   - a write is held as pending, in memory, until the next fsync of the
//     file (the loop device turns REQ_PREFLUSH and FUA into one); the
//     fsync makes every write received before it durable: it goes to the
//     image file;
//   - the file is opened for direct I/O, so no page cache of FUSE stands
//     between the loop device and this program, and the writeback cache of
//     FUSE is off: every write of the loop device arrives here, and
//     nothing but an fsync counts as a flush (FUSE's flush is a close);
//   - at the cut (at a set count of flushes and writes after `arm`, or on
//     `cut`) each pending block is kept or dropped at random, with the
//     probability given, and written to the image, which from then on
//     never changes: every later write and fsync is held unanswered, so
//     that nothing above can learn of a flush after the cut, until
//     `release`; then they are answered as done and kept in memory only,
//     for the reads of the unmount.
//
//   power_cut_disk MOUNTPOINT IMAGE [--cut-at FLUSHES WRITES] [--keep P] [--seed N]
//
// Commands on stdin, one per line, each answered on stdout: `arm`
// ("armed"), `cut` (nothing when cut already), `release` ("released"),
// `stats` ("stats FLUSHES W0,W1,...": the flushes since `arm` and the
// writes before each and after the last). The cut itself is told as
// "cut FLUSHES WRITES PENDING KEPT". The program ends when the mountpoint
// is unmounted; when its input ends first (the test ended), it unmounts
// what sits on the disk and then itself.
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"

namespace {

constexpr uint64_t block_size = 4096;
constexpr fuse_ino_t disk_ino = 2;
const char disk_name[] = "disk";

using block = std::vector<char>;

struct disk_state {
    std::mutex mutex;
    int image_fd = -1;
    uint64_t size = 0;
    std::map<uint64_t, block> pending;  // written since the last flush
    std::map<uint64_t, block> after;    // written after the cut, never durable

    bool armed = false;
    bool cut = false;
    bool holding = false;  // cut and not released: requests wait
    std::vector<fuse_req_t> held_writes;  // answered with their size
    std::vector<size_t> held_sizes;
    std::vector<fuse_req_t> held_flushes;

    bool has_trigger = false;
    uint64_t cut_flushes = 0, cut_writes = 0;
    uint64_t flushes = 0, writes = 0;  // since arm; writes since the last flush
    std::vector<uint64_t> epochs;      // writes between flushes, since arm
    double keep = 0.0;
    std::mt19937_64 random{1};
};

disk_state state;

void say(const std::string &line) {
    std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
    }
}

// The block as the filesystem above last wrote it.
block read_block(uint64_t index) {
    auto it = state.after.find(index);
    if (it != state.after.end()) return it->second;
    it = state.pending.find(index);
    if (it != state.pending.end()) return it->second;
    block data(block_size, 0);
    ssize_t n = pread(state.image_fd, data.data(), block_size, off_t(index * block_size));
    if (n < 0) data.assign(block_size, 0);
    return data;
}

// Writes `size` bytes at `offset` into the blocks of `into`.
void put_bytes(std::map<uint64_t, block> &into, const char *data, size_t size, uint64_t offset) {
    while (size > 0) {
        uint64_t index = offset / block_size, within = offset % block_size;
        size_t n = size_t(std::min<uint64_t>(size, block_size - within));
        auto it = into.find(index);
        if (it == into.end()) it = into.emplace(index, read_block(index)).first;
        memcpy(it->second.data() + within, data, n);
        data += n;
        size -= n;
        offset += n;
    }
}

void make_durable(uint64_t index, const block &data) {
    if (pwrite(state.image_fd, data.data(), block_size, off_t(index * block_size)) !=
        ssize_t(block_size))
        fprintf(stderr, "power_cut_disk: cannot write the image: %s\n", strerror(errno));
}

// The cut: the pending blocks are kept or lost, and the image is final.
void cut_now() {
    if (state.cut) return;
    state.cut = state.holding = true;
    std::bernoulli_distribution kept_block(state.keep);
    size_t kept = 0;
    for (const auto &[index, data] : state.pending)
        if (kept_block(state.random)) make_durable(index, data), ++kept;
    fsync(state.image_fd);
    say("cut " + std::to_string(state.flushes) + " " + std::to_string(state.writes) + " " +
        std::to_string(state.pending.size()) + " " + std::to_string(kept));
}

// Whether this write or flush is where the cut falls.
bool trigger_now(bool flush) {
    if (!state.armed || state.cut || !state.has_trigger || state.flushes != state.cut_flushes)
        return false;
    return flush || state.writes == state.cut_writes;
}

void release_held() {
    state.holding = false;
    for (size_t i = 0; i < state.held_writes.size(); ++i)
        fuse_reply_write(state.held_writes[i], state.held_sizes[i]);
    for (fuse_req_t req : state.held_flushes) fuse_reply_err(req, 0);
    state.held_writes.clear();
    state.held_sizes.clear();
    state.held_flushes.clear();
}

void fill_attr(fuse_ino_t ino, struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = off_t(state.size);
        st->st_blocks = off_t(state.size / 512);
    }
}

void on_init(void *, fuse_conn_info *conn) {
    conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE);
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != FUSE_ROOT_ID || strcmp(name, disk_name) != 0)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param entry{};
    entry.ino = disk_ino;
    entry.attr_timeout = entry.entry_timeout = 3600;
    fill_attr(disk_ino, &entry.attr);
    fuse_reply_entry(req, &entry);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID && ino != disk_ino) return (void)fuse_reply_err(req, ENOENT);
    struct stat st;
    fill_attr(ino, &st);
    fuse_reply_attr(req, &st, 3600);
}

void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi) {
    if ((to_set & FUSE_SET_ATTR_SIZE) && uint64_t(attr->st_size) != state.size)
        return (void)fuse_reply_err(req, EPERM);
    on_getattr(req, ino, fi);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != disk_ino) return (void)fuse_reply_err(req, EISDIR);
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *) {
    std::lock_guard<std::mutex> lock(state.mutex);
    uint64_t start = uint64_t(offset);
    if (start >= state.size) return (void)fuse_reply_buf(req, nullptr, 0);
    size = size_t(std::min<uint64_t>(size, state.size - start));
    std::string out;
    out.reserve(size);
    for (uint64_t at = start; at < start + size;) {
        uint64_t within = at % block_size;
        size_t n = size_t(std::min<uint64_t>(start + size - at, block_size - within));
        block data = read_block(at / block_size);
        out.append(data.data() + within, n);
        at += n;
    }
    fuse_reply_buf(req, out.data(), out.size());
}

void on_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t offset,
              fuse_file_info *) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (uint64_t(offset) + size > state.size) return (void)fuse_reply_err(req, ENOSPC);
    if (trigger_now(false)) cut_now();
    if (state.holding) {
        put_bytes(state.after, data, size, uint64_t(offset));
        state.held_writes.push_back(req);
        state.held_sizes.push_back(size);
        return;
    }
    if (state.cut) {
        put_bytes(state.after, data, size, uint64_t(offset));
    } else {
        put_bytes(state.pending, data, size, uint64_t(offset));
        if (state.armed) ++state.writes;
    }
    fuse_reply_write(req, size);
}

void on_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (trigger_now(true)) cut_now();
    if (state.holding) return state.held_flushes.push_back(req);
    if (!state.cut) {
        for (const auto &[index, data] : state.pending) make_durable(index, data);
        state.pending.clear();
        if (state.armed) {
            state.epochs.push_back(state.writes);
            ++state.flushes;
            state.writes = 0;
        }
    }
    fuse_reply_err(req, 0);
}

// Discards and zeroed ranges are writes of zeros.
void on_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                  fuse_file_info *) {
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0)
        return (void)fuse_reply_err(req, 0);  // allocation: the image has every block
    std::lock_guard<std::mutex> lock(state.mutex);
    if (uint64_t(offset + length) > state.size) return (void)fuse_reply_err(req, EINVAL);
    if (trigger_now(false)) cut_now();
    std::string zeros(size_t(length), '\0');
    put_bytes(state.cut ? state.after : state.pending, zeros.data(), zeros.size(),
              uint64_t(offset));
    if (!state.cut && state.armed) ++state.writes;
    if (state.holding) {
        state.held_flushes.push_back(req);  // answered like a flush: no size
        return;
    }
    fuse_reply_err(req, 0);
}

void on_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }
void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
    char buf[512];
    size_t used = 0;
    struct stat st;
    const char *names[] = {".", "..", disk_name};
    for (off_t i = offset; i < 3; ++i) {
        fill_attr(i == 2 ? disk_ino : FUSE_ROOT_ID, &st);
        size_t n = fuse_add_direntry(req, buf + used, sizeof buf - used, names[i], &st, i + 1);
        if (used + n > std::min(size, sizeof buf)) break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
}

// The loop devices over our disk, as /dev/loopN.
std::set<std::string> our_loop_devices(const std::string &disk) {
    std::set<std::string> devices;
    for (int n = 0; n < 4096; ++n) {
        std::string dir = "/sys/block/loop" + std::to_string(n);
        if (access(dir.c_str(), F_OK) != 0) {
            if (n > 255) break;
            continue;
        }
        FILE *f = fopen((dir + "/loop/backing_file").c_str(), "r");
        if (f == nullptr) continue;
        char path[4096] = {};
        bool ours = fgets(path, sizeof path, f) != nullptr &&
                    std::string(path).substr(0, disk.size() + 1) == disk + "\n";
        fclose(f);
        if (ours) devices.insert("/dev/loop" + std::to_string(n));
    }
    return devices;
}

// The test ended without unmounting what sits on the disk (it was killed,
// say). Were this program to end now, the last process of the test's
// mount namespace, the namespace's end would unmount that filesystem with
// writes that only this program can answer: it would never end. So every
// request is answered from now on, every mount over the disk is detached,
// and once no loop device is left over the disk, so is this filesystem.
void clean_up_after_the_test(const std::string &mountpoint) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.cut = true;
        release_held();
    }
    std::string disk = mountpoint + "/" + disk_name;
    std::set<std::string> devices = our_loop_devices(disk);
    std::vector<std::string> mounts;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        if (devices.count(source) != 0) mounts.push_back(point);
    }
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    test_support::wait_until([&] { return our_loop_devices(disk).empty(); }, 60000);
    umount2(mountpoint.c_str(), MNT_DETACH);
}

void control_loop(const std::string &mountpoint) {
    std::string input;
    char chunk[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) return clean_up_after_the_test(mountpoint);
        input.append(chunk, size_t(n));
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            std::string command = input.substr(0, end);
            input.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(state.mutex);
            if (command == "arm") {
                state.armed = true;
                state.flushes = state.writes = 0;
                state.epochs.clear();
                say("armed");
            } else if (command == "cut") {
                cut_now();
            } else if (command == "release") {
                release_held();
                say("released");
            } else if (command == "stats") {
                std::string list;
                for (uint64_t w : state.epochs) list += std::to_string(w) + ",";
                list += std::to_string(state.writes);
                say("stats " + std::to_string(state.flushes) + " " + list);
            } else {
                say("error unknown command " + command);
            }
        }
    }
}

int usage() {
    fprintf(stderr,
            "usage: power_cut_disk MOUNTPOINT IMAGE [--cut-at FLUSHES WRITES] [--keep P] "
            "[--seed N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    for (int i = 3; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--cut-at" && i + 2 < argc) {
            state.has_trigger = true;
            state.cut_flushes = strtoull(argv[++i], nullptr, 10);
            state.cut_writes = strtoull(argv[++i], nullptr, 10);
        } else if (option == "--keep" && i + 1 < argc) {
            state.keep = strtod(argv[++i], nullptr);
        } else if (option == "--seed" && i + 1 < argc) {
            state.random.seed(strtoull(argv[++i], nullptr, 10));
        } else {
            return usage();
        }
    }
    state.image_fd = open(argv[2], O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (state.image_fd < 0 || fstat(state.image_fd, &st) != 0) {
        fprintf(stderr, "power_cut_disk: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    state.size = uint64_t(st.st_size) / block_size * block_size;

    fuse_lowlevel_ops ops{};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.setattr = on_setattr;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.fsync = on_fsync;
    ops.fallocate = on_fallocate;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.readdir = on_readdir;
    char program[] = "power_cut_disk", option_o[] = "-o",
         options[] = "allow_other,fsname=power_cut_disk,subtype=power_cut_disk";
    char *fuse_argv[] = {program, option_o, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (session == nullptr || fuse_session_mount(session, argv[1]) != 0) {
        fprintf(stderr, "power_cut_disk: cannot mount %s\n", argv[1]);
        return 1;
    }
    say("mounted");
    char *absolute = realpath(argv[1], nullptr);
    std::string mountpoint = absolute != nullptr ? absolute : argv[1];
    free(absolute);
    std::thread control(control_loop, mountpoint);
    control.detach();  // ends with the process
    int rc = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return rc < 0 ? 1 : 0;
}
