/*
 * Creates small filesystem images, attaches them to loop devices, mounts and unmounts them, and
 * checks and repairs an image after a cut. An image goes through make_filesystem,
 * loop_device::attach and mount_filesystem, in that order, and is unmounted before its device is
 * detached. check_filesystem works on the image file and, for xfs, goes through the same attach,
 * mount and unmount steps itself to have the log replayed. Failures come back as false with a text
 * in *why, while damage found in an image is reported separately.
 */
#include "test_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "child_process.h"
#include "test_files.h"

namespace power_cut {

namespace {

// Each image is small: the tests write a few MiB. xfs takes no less than
// 300 MiB; both are sparse files.
constexpr off_t ext4_bytes = 64ll << 20;
constexpr off_t xfs_bytes = 300ll << 20;

// An `error` of 0 means that there is no system error to explain, so `what` stands alone.
bool fail(std::string *why, const std::string &what, int error = 0) {
    *why = error != 0 ? what + ": " + strerror(error) : what;
    return false;
}

// Looks in fixed directories and not in PATH, which may lack the sbin directories.
bool found_in_path(const char *program) {
    for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

int run(const std::vector<std::string> &argv, const std::string &log) {
    return test_support::run_to_end(argv, log, 120000);
}

}  // namespace

const char *fs_name(fs_kind kind) { return kind == fs_kind::ext4 ? "ext4" : "xfs"; }

bool fs_from_name(const std::string &name, fs_kind *kind) {
    // The comma expression stores the kind and then returns true; for an unknown name *kind is
    // left as it was.
    if (name == "ext4") return *kind = fs_kind::ext4, true;
    if (name == "xfs") return *kind = fs_kind::xfs, true;
    return false;
}

// The checks stop at the first thing that is missing, so the message names one reason even when
// several apply.
std::string cuts_unavailable(fs_kind kind) {
    if (geteuid() != 0) return "power cuts need root (loop devices, mounts, FUSE)";
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no loop devices here (/dev/loop-control is missing)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE here (/dev/fuse is missing)";
    const char *tools = kind == fs_kind::ext4 ? "mkfs.ext4 and e2fsck" : "mkfs.xfs and xfs_repair";
    bool have = kind == fs_kind::ext4 ? found_in_path("mkfs.ext4") && found_in_path("e2fsck")
                                      : found_in_path("mkfs.xfs") && found_in_path("xfs_repair");
    if (!have) return std::string("no ") + tools + " here (scripts/install-deps.sh installs them)";
    return "";
}

bool make_filesystem(fs_kind kind, const std::string &image, std::string *why) {
    // An image left from an earlier run is removed, since O_EXCL below refuses an existing file.
    unlink(image.c_str());
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(why, image, errno);
    // ftruncate sets the size without writing data, which is what keeps the file sparse.
    bool sized = ftruncate(fd, kind == fs_kind::ext4 ? ext4_bytes : xfs_bytes) == 0;
    close(fd);
    if (!sized) return fail(why, image, errno);
    std::string log = image + ".mkfs.log";
    // ext4: no lazy initialisation, which would write in the background;
    // no blocks kept for root, so that free space is what the server sees.
    int rc = kind == fs_kind::ext4
                 ? run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0", "-E",
                        "lazy_itable_init=0,lazy_journal_init=0", image},
                       log)
                 : run({"mkfs.xfs", "-q", "-f", image}, log);
    if (rc != 0) return fail(why, std::string("mkfs failed: ") + test_support::read_text(log));
    return true;
}

bool loop_device::attach(const std::string &file, bool read_only, std::string *why) {
    // An object holds one device at a time, so a second attach() gives up the first device.
    detach();
    int backing = open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) return fail(why, file, errno);
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        close(backing);
        return fail(why, "/dev/loop-control", errno);
    }
    // Others on the machine take loop devices too: a free one may be taken
    // between the question and the configuration.
    bool done = false;
    int error = 0;
    // EBUSY from the configuration means that another process took the device, so the loop asks
    // for a new number. Any other configuration error would only repeat, and ends the loop. The
    // number of attempts is bounded, and the last error is what gets reported.
    for (int attempt = 0; attempt < 200 && !done; ++attempt) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = errno;
            break;
        }
        std::string path = "/dev/loop" + std::to_string(number);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        // The kernel can hand out a number whose node is not in /dev, as in a container with a
        // static /dev. The node is then made here: block device, major 7 (loop), with the number
        // as its minor.
        if (fd < 0 && errno == ENOENT &&
            mknod(path.c_str(), S_IFBLK | 0660, makedev(7, unsigned(number))) == 0)
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            continue;
        }
        loop_config config{};
        config.fd = unsigned(backing);
        // With autoclear the kernel releases the device once its last user closes it, so a test
        // that dies does not leave it attached.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            // The descriptor stays open for as long as the object holds the device; with
            // autoclear, closing it before a mount would release the device.
            path_ = path;
            fd_ = fd;
            done = true;
        } else {
            error = errno;
            close(fd);
            if (error != EBUSY) break;
        }
    }
    close(control);
    // The configured device keeps its own reference to the backing file, so this descriptor is no
    // longer needed.
    close(backing);
    return done || fail(why, "cannot attach a loop device to " + file, error);
}

void loop_device::detach() {
    // Makes a repeated call do nothing, which attach() and the destructor rely on.
    if (fd_ < 0) return;
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
    fd_ = -1;
    path_.clear();
}

bool mount_filesystem(fs_kind kind, const std::string &device, const std::string &dir,
                      bool read_only, std::string *why) {
    // The directory may exist already, so the result is ignored; if it could not be made, mount()
    // fails and reports it.
    mkdir(dir.c_str(), 0755);
    const char *options = kind == fs_kind::ext4 ? "commit=300,noauto_da_alloc" : "";
    if (mount(device.c_str(), dir.c_str(), fs_name(kind), read_only ? MS_RDONLY : 0, options) != 0)
        return fail(why, "cannot mount " + device + " at " + dir, errno);
    return true;
}

bool unmount_dir(const std::string &dir, std::string *why) {
    // Busy until a process that was killed lets go.
    int error = 0;
    // The wait ends on success and also on any error other than EBUSY, so `error` must be looked
    // at afterwards to tell them apart.
    if (test_support::wait_until(
            [&] {
                error = umount2(dir.c_str(), 0) == 0 ? 0 : errno;
                return error != EBUSY;
            },
            2000) &&
        error == 0)
        return true;
    return fail(why, "cannot unmount " + dir, error);
}

bool check_filesystem(fs_kind kind, const std::string &image, const std::string &log,
                      std::string *violation, std::string *why) {
    violation->clear();
    if (kind == fs_kind::ext4) {
        // The journal replayed as the kernel replays it when mounting.
        int rc = run({"e2fsck", "-E", "journal_only", "-p", image}, log);
        // The exit status of e2fsck is a sum of bits: 1 and 2 mean that errors were corrected, 4
        // that some remain, and higher ones that it failed. A status of 1 passes here, 4 does not.
        if (rc < 0 || rc >= 4)
            return fail(why, "e2fsck cannot replay the journal (exit " + std::to_string(rc) + ")");
        // The read-only check has to come before the repair, which would remove the damage it is
        // meant to find. Its findings do not end the function: the image is still repaired, so
        // that the content can be checked too.
        rc = run({"e2fsck", "-f", "-n", image}, log);
        if (rc < 0) return fail(why, "e2fsck -fn did not run");
        if (rc >= 4) *violation = "e2fsck -fn exit status " + std::to_string(rc);
        rc = run({"e2fsck", "-f", "-y", image}, log);
        if (rc < 0 || rc >= 4) return fail(why, "e2fsck -fy cannot repair it");
        return true;
    }
    // xfs replays its log only in the kernel: a mount and an unmount.
    loop_device device;
    std::string dir = image + ".replay";
    // Attached and mounted writable, because replaying the log writes to the image. If the mount
    // fails, the destructor of `device` detaches it.
    if (!device.attach(image, false, why) ||
        !mount_filesystem(kind, device.path(), dir, false, why) || !unmount_dir(dir, why))
        return false;
    // xfs_repair opens the image file directly, so the loop device must let go of it first.
    device.detach();
    rmdir(dir.c_str());
    int rc = run({"xfs_repair", "-n", image}, log);
    if (rc < 0) return fail(why, "xfs_repair -n did not run");
    if (rc != 0) *violation = "xfs_repair -n exit status " + std::to_string(rc);
    // Unlike e2fsck above, the repair runs only when the check found something.
    if (rc != 0 && run({"xfs_repair", image}, log) != 0)
        return fail(why, "xfs_repair cannot repair it");
    return true;
}

}  // namespace power_cut
