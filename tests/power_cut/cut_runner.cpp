/*
 * Makes one template image for a scenario and puts copies of it through cuts. set_up builds the
 * template and does a first run cut at its end, whose counts go to stats_; cut_at_seed draws its
 * plans from them and traced_run copies the template, so both need a successful set_up first.
 * cut_with stacks the disk, a loop device and the mounts, runs the scenario, takes the stack down
 * in reverse and checks a copy of the frozen image. Trouble in the harness ends up in error,
 * damage in the image in found.
 */
#include "cut_runner.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "child_process.h"
#include "private_var.h"
#include "test_files.h"

namespace power_cut {

namespace {

bool fail(std::string *why, const std::string &what, int error = 0) {
    *why = error != 0 ? what + ": " + strerror(error) : what;
    return false;
}

// The test filesystem on `device` at the test paths.
bool mount_test_area(fs_kind kind, const std::string &device, bool fresh, std::string *why) {
    mkdir(test_mount, 0755);
    if (!mount_filesystem(kind, device, test_mount, false, why)) return false;
    if (fresh)
        for (const char *dir : {test_storage, test_state, test_repo})
            if (mkdir(dir, 0755) != 0) return fail(why, dir, errno);
    mkdir(storage_area, 0755);
    if (mount(test_storage, storage_area, nullptr, MS_BIND, nullptr) != 0)
        return fail(why, std::string("cannot bind ") + test_storage + " over " + storage_area,
                    errno);
    return true;
}

bool unmount_test_area(std::string *why) {
    std::string ignored;
    // Both mounts hold the same filesystem, so both must go before the device is free. The second
    // unmount is tried even if the first failed, but then its message is dropped and *why keeps
    // the first one.
    bool bound = unmount_dir(storage_area, why);
    bool mounted = unmount_dir(test_mount, bound ? why : &ignored);
    return bound && mounted;
}

bool copy_sparse(const std::string &from, const std::string &to, std::string *why) {
    std::string log = to + ".copy.log";
    if (test_support::run_to_end({"cp", "--sparse=always", from, to}, log) != 0)
        return fail(why, "cannot copy " + from + ": " + test_support::read_text(log));
    unlink(log.c_str());
    return true;
}

long proc_number(const char *path, long otherwise) {
    std::ifstream in(path);
    long value = 0;
    return in >> value ? value : otherwise;
}

// How long a run may take before the kernel writes out, by itself, what
// the code left unsynced (dirty pages; xfs's periodic log force): half of
// the shorter, in seconds.
double quiet_seconds(fs_kind kind) {
    long centisecs = proc_number("/proc/sys/vm/dirty_expire_centisecs", 3000);
    if (kind == fs_kind::xfs)
        centisecs = std::min(centisecs, proc_number("/proc/sys/fs/xfs/xfssyncd_centisecs", 3000));
    // Dividing by 200 turns centiseconds into seconds and halves them: 3000 gives 15 s.
    return double(centisecs) / 200.0;
}

double seconds_since(int64_t start_ms) { return double(test_support::now_ms() - start_ms) / 1000.0; }

}  // namespace

std::string cut_outcome::describe() const {
    std::ostringstream out;
    out << "seed " << seed << ": ";
    if (plan.at_set)
        out << "cut at flush " << plan.flushes << ", write " << plan.writes;
    else
        out << "cut at the end";
    out << ", keep " << plan.keep << " (" << cut_report << ", run " << run_seconds << " s)";
    if (!error.empty()) out << "\n  harness error: " << error;
    for (const std::string &v : found) out << "\n  VIOLATION: " << v;
    if (!kept_dir.empty()) out << "\n  kept in " << kept_dir;
    return out.str();
}

cut_plan plan_for_seed(uint64_t seed, const disk_stats &stats) {
    // A seed reproduces its cut only with the same stats and the same order of draws: flush,
    // write, keep. A draw added in between changes the plans of existing seeds.
    std::mt19937_64 random(seed);
    cut_plan plan;
    plan.at_set = true;
    plan.seed = seed;
    // Both ends are included. With 2 flushes and epoch_writes {5, 3, 4}, a draw of 1 allows writes
    // 0 to 3, and a draw of 2, after the last flush, allows 0 to 4.
    plan.flushes = std::uniform_int_distribution<uint64_t>(0, stats.flushes)(random);
    uint64_t writes =
        plan.flushes < stats.epoch_writes.size() ? stats.epoch_writes[plan.flushes] : 0;
    plan.writes = std::uniform_int_distribution<uint64_t>(0, writes)(random);
    const double keeps[] = {0.0, 0.5, 1.0};
    plan.keep = keeps[std::uniform_int_distribution<int>(0, 2)(random)];
    return plan;
}

bool cut_runner::make_template(std::string *why) {
    template_ = work_dir_ + "/" + scenario_.name() + "-" + fs_name(kind_) + ".template.img";
    loop_device device;
    if (!make_filesystem(kind_, template_, why) || !device.attach(template_, false, why) ||
        !mount_test_area(kind_, device.path(), true, why))
        return false;
    bool prepared;
    {
        // The context has a scope of its own so that it is gone before the unmount below. With no
        // disk given, no cut can come during the preparation.
        run_context ctx(nullptr, bin_, work_dir_ + "/" + scenario_.name() + "-prepare");
        prepared = scenario_.prepare(ctx, why);
        if (!prepared) *why += "\n" + test_support::read_text(ctx.server_log());
        ctx.end();
    }
    std::string unmounted;
    // An unmount error is reported only if prepare succeeded; otherwise *why keeps the reason
    // prepare gave.
    if (!unmount_test_area(&unmounted) && prepared) return fail(why, unmounted);
    return prepared;
}

bool cut_runner::set_up(cut_outcome *first, std::string *why) {
    std::string dir = work_dir_ + "/" + scenario_.name() + "-setup";
    test_support::remove_tree(dir);
    test_support::remove_tree(work_dir_ + "/" + scenario_.name() + "-prepare");
    mkdir(dir.c_str(), 0755);
    // The scenario's set_up must come first, because make_template calls its prepare.
    if (!scenario_.set_up(dir, why) || !make_template(why)) return false;
    cut_plan at_end;
    *first = cut_with(at_end, 0, &stats_);
    // Only a harness error fails the set-up. Violations found in this run stay in *first for the
    // caller to judge.
    if (!first->error.empty()) return fail(why, "the run without a planned cut: " + first->error);
    return true;
}

cut_outcome cut_runner::cut_at_seed(uint64_t seed) {
    return cut_with(plan_for_seed(seed, stats_), seed, nullptr);
}

bool cut_runner::traced_run(const std::string &trace_file, std::string *server_log,
                            std::string *why) {
    std::string scratch = work_dir_ + "/" + scenario_.name() + "-" + fs_name(kind_) + "-traced";
    test_support::remove_tree(scratch);
    mkdir(scratch.c_str(), 0755);
    std::string image = scratch + "/disk.img";
    loop_device device;
    if (!copy_sparse(template_, image, why) || !device.attach(image, false, why) ||
        !mount_test_area(kind_, device.path(), false, why))
        return false;
    bool ok;
    {
        run_context ctx(nullptr, bin_, scratch + "/run");
        ctx.trace_syncs(trace_file);
        scenario_.run(ctx);
        ok = ctx.failure().empty() || fail(why, ctx.failure());
        if (ctx.server().running() && ctx.stop_server() != 0) ok = fail(why, "the server failed");
        ctx.end();
        *server_log = test_support::read_text(ctx.server_log());
    }
    std::string unmounted;
    if (!unmount_test_area(&unmounted) && ok) ok = fail(why, unmounted);
    // After a failure the directory stays, with the image and the logs of the run.
    if (ok) test_support::remove_tree(scratch);
    return ok;
}

cut_outcome cut_runner::cut_with(const cut_plan &plan, uint64_t seed, disk_stats *stats) {
    cut_outcome outcome;
    outcome.seed = seed;
    outcome.plan = plan;
    std::string scratch = work_dir_ + "/" + scenario_.name() + "-" + fs_name(kind_) + "-" +
                          std::to_string(++runs_);
    test_support::remove_tree(scratch);
    mkdir(scratch.c_str(), 0755);
    std::string image = scratch + "/disk.img", why;
    std::string server_log;
    // Each early exit goes through here, so an outcome with an error also names the directory that
    // was kept.
    auto give_up = [&](const std::string &what) {
        outcome.error = what;
        outcome.kept_dir = scratch;
        return outcome;
    };
    if (!copy_sparse(template_, image, &why)) return give_up(why);

    // The run on the disk that is cut.
    {
        // Members of this scope are destroyed in reverse order, so on an early return the device
        // goes before the disk whose file it is attached to.
        cut_disk disk;
        loop_device device;
        if (!disk.start(bin_.disk, image, scratch + "/fuse", plan, &why) ||
            !device.attach(disk.file(), false, &why) ||
            !mount_test_area(kind_, device.path(), false, &why))
            return give_up(why);
        int64_t started = test_support::now_ms();
        // Arming after the mount keeps the mount's own writes out of the count. From here on,
        // armed also means that nothing has failed so far.
        bool armed = disk.arm(&why);
        {
            run_context ctx(&disk, bin_, scratch + "/run");
            if (armed) scenario_.run(ctx);
            if (!ctx.failure().empty()) armed = false, why = ctx.failure();
            // The counts must be asked for before finish, which makes the cut itself if none has
            // come yet.
            if (armed && stats != nullptr && !disk.cut() && !disk.stats(stats, &why)) armed = false;
            // Called after a failed run too: the writers must be dead and the disk released before
            // the unmounts below.
            if (!disk.finish(&why)) armed = false;
            scenario_.after_cut(ctx);
            outcome.run_seconds = seconds_since(started);
            ctx.end();
            server_log = test_support::read_text(ctx.server_log());
        }
        outcome.cut_report = disk.cut_report();
        std::string more;
        bool unmounted = unmount_test_area(&more);
        // The loop device holds the disk's file open, so it is detached after the filesystem is
        // unmounted and before stop unmounts the disk.
        device.detach();
        bool stopped = disk.stop(unmounted ? &more : &why);
        if (!armed) return give_up(why);
        if (!unmounted || !stopped) return give_up(more);
    }
    // After a longer run, data the code never synced may be on the disk anyway, and a missing sync
    // would go unnoticed. The run therefore counts as a harness error, not as a pass.
    if (outcome.run_seconds > quiet_seconds(kind_))
        return give_up("the run took " + std::to_string(outcome.run_seconds) +
                       " s, long enough for the kernel to write out unsynced data by itself");

    // The frozen image as the next boot meets it.
    std::string copy = scratch + "/check.img", violation;
    // The checks work on a second copy, so disk.img stays as the cut left it if the directory is
    // kept.
    if (!copy_sparse(image, copy, &why) ||
        !check_filesystem(kind_, copy, scratch + "/fsck.log", &violation, &why))
        return give_up(why);
    // Not a reason to stop: the scenario still checks the image, and its findings are added to
    // this one.
    if (!violation.empty())
        outcome.found.push_back(violation + ": " + test_support::read_text(scratch + "/fsck.log"));
    {
        loop_device device;
        std::string root = scratch + "/check";
        if (!device.attach(copy, true, &why) ||
            !mount_filesystem(kind_, device.path(), root, true, &why))
            return give_up(why);
        scenario_.check({root, server_log}, outcome.found);
        if (!unmount_dir(root, &why)) return give_up(why);
    }
    if (scenario_.wants_recovery()) {
        loop_device device;
        // The same copy is now mounted writable. This comes after the read-only check because the
        // server changes what that check looks at.
        if (!device.attach(copy, false, &why) ||
            !mount_test_area(kind_, device.path(), false, &why))
            return give_up(why);
        {
            run_context ctx(nullptr, bin_, scratch + "/recovery");
            scenario_.recover(ctx, outcome.found);
            ctx.end();
        }
        if (!unmount_test_area(&why)) return give_up(why);
    }
    // The variable only has to exist: even an empty value keeps the directory of a run that found
    // nothing.
    if (outcome.found.empty() && getenv("ASSET_BUNDLE_POWER_CUT_KEEP") == nullptr)
        test_support::remove_tree(scratch);
    else
        outcome.kept_dir = scratch;
    return outcome;
}

}  // namespace power_cut
