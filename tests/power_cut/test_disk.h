// The filesystems of the power-cut tests: images made with mkfs, loop
// devices over them, mounts as the cuts use them, and the check of a frozen
// image as a device would meet it at its next boot.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_TEST_DISK_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_TEST_DISK_H

#include <string>

namespace power_cut {

enum class fs_kind { ext4, xfs };
const char *fs_name(fs_kind kind);
bool fs_from_name(const std::string &name, fs_kind *kind);

// Why cuts on `kind` cannot run on this machine (not root, no loop
// devices, no FUSE, no mkfs for it), or "" when they can.
std::string cuts_unavailable(fs_kind kind);

// Makes `image` (sparse) with an empty filesystem of `kind`.
bool make_filesystem(fs_kind kind, const std::string &image, std::string *why);

// A loop device over a file, detached by detach().
class loop_device {
public:
    loop_device() = default;
    ~loop_device() { detach(); }
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    bool attach(const std::string &file, bool read_only, std::string *why);
    void detach();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Mounts the filesystem of `device` at `dir` as the cuts do: ext4 with
// commit=300,noauto_da_alloc, so that nothing reaches the disk before a
// sync and no rename makes the kernel write a file's data for the code.
bool mount_filesystem(fs_kind kind, const std::string &device, const std::string &dir,
                      bool read_only, std::string *why);
// Unmounts `dir`, waiting out a short busy moment.
bool unmount_dir(const std::string &dir, std::string *why);

// What a device meets at its next boot, on the frozen image `image`: the
// journal (the log) replayed, then the filesystem check read-only, whose
// findings are a violation (*violation; e2fsck exit status 4 or more,
// xfs_repair -n finding anything), then repaired for the mount that checks
// the content. False (with *why) when a step cannot run at all.
bool check_filesystem(fs_kind kind, const std::string &image, const std::string &log,
                      std::string *violation, std::string *why);

}  // namespace power_cut

#endif
