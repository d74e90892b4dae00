/*
 * Probes in a forked child whether a uid can be taken, and fills a directory with a program and
 * the libraries ldd resolves for it outside the system directories. The constructor stops at a
 * failed chmod, copy or ldd run and leaves the reason in why_, which is what ok() looks at.
 */
#include "other_user.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "private_var.h"

namespace test_support {

namespace {

bool in_system_directory(const std::string &path) {
    for (const char *dir : {"/lib/", "/lib64/", "/usr/"})
        if (path.rfind(dir, 0) == 0) return true;
    return false;
}

}  // namespace

bool can_switch_users(uid_t uid) {
    pid_t pid = fork();
    // The child makes the attempt, since root cannot take back a setuid; _exit skips the exit
    // handlers inherited from the parent.
    if (pid == 0) _exit(setuid(uid) == 0 ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    return exit_code(status) == 0;
}

program_copy::program_copy(const std::string &program) {
    namespace fs = std::filesystem;
    dir_ = make_temp_dir("ab-program");
    std::error_code ec;
    // mkdtemp makes the directory with mode 0700, which would keep the other user out.
    if (chmod(dir_.c_str(), 0755) != 0) {
        why_ = "cannot open " + dir_ + " to every user";
        return;
    }
    path_ = dir_ + "/" + fs::path(program).filename().string();
    if (!fs::copy_file(program, path_, ec)) {
        why_ = "cannot copy " + program + ": " + ec.message();
        return;
    }
    fs::permissions(path_, fs::perms(0755), ec);
    // The libraries as the loader finds them for the program: "NAME =>
    // PATH (ADDRESS)".
    child_options o;
    o.pipe_stdout = true;
    child ldd = spawn({"ldd", program}, o);
    finished listed = finish(ldd);
    if (listed.exit_code != 0) {
        why_ = "ldd " + program + " failed";
        return;
    }
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, arrow, path;
        // A line without a path, such as "linux-vdso.so.1 (0x7ffc)", puts the address into arrow
        // and is skipped.
        if (!(fields >> name >> arrow >> path) || arrow != "=>" || path.empty() || path[0] != '/' ||
            in_system_directory(path))
            continue;
        // Saved under the name the program asks for, which is the one the loader looks up.
        if (!fs::copy_file(path, dir_ + "/" + name, ec)) {
            why_ = "cannot copy " + path + ": " + ec.message();
            return;
        }
        fs::permissions(dir_ + "/" + name, fs::perms(0755), ec);
    }
}

program_copy::~program_copy() { remove_tree(dir_); }

}  // namespace test_support
